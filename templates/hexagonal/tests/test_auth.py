"""Sign-up, login and the access token, end to end through the HTTP adapter."""

import base64
import json
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import jwt
import pytest
from fastapi.testclient import TestClient
from sqlalchemy import delete
from sqlalchemy.orm import Session

from app.adapters.outbound.sql.database import create_database_engine
from app.adapters.outbound.sql.tables import UserRow
from app.core.ports import PasswordHasher
from tests.conftest import (
    CHEAP_HASHER,
    PASSWORD,
    SECRET_KEY,
    build_app,
    log_in,
    make_settings,
    register,
    sign_up,
)

WRONG_LOGIN = {"detail": "Incorrect email or password"}
INVALID_TOKEN = {"detail": "Could not validate credentials"}


def test_sign_up_then_log_in_and_ask_who_i_am(client: TestClient) -> None:
    response = client.post("/users", json={"email": "Ada@Example.COM", "password": PASSWORD})
    assert response.status_code == 201, response.text
    user = response.json()
    assert user == {"id": user["id"], "email": "ada@example.com"}

    token = client.post("/auth/token", data={"username": "ADA@example.com", "password": PASSWORD})
    assert token.status_code == 200, token.text
    assert token.json()["token_type"] == "bearer"
    headers = {"Authorization": f"Bearer {token.json()['access_token']}"}
    assert client.get("/users/me", headers=headers).json() == user


@pytest.mark.parametrize("email", ["ada@example.com", "ADA@Example.com"])
def test_a_taken_email_is_409_in_any_case(client: TestClient, email: str) -> None:
    sign_up(client, "ada@example.com")
    response = client.post("/users", json={"email": email, "password": "another-password"})
    assert (response.status_code, response.json()) == (409, {"detail": "Email already registered"})
    # The first sign-up's password still logs in.
    log_in(client, "ada@example.com")


@pytest.mark.parametrize(
    "body",
    [
        {"email": "not-an-email", "password": PASSWORD},
        {"email": "ada@", "password": PASSWORD},
        {"email": "a\u0000@example.com", "password": PASSWORD},
        {
            "email": f"{'a' * 64}@{'b' * 63}.{'c' * 63}.{'d' * 63}.{'e' * 60}.com",
            "password": PASSWORD,
        },
        {"email": "ada@example.com", "password": "short"},
        {"email": "ada@example.com", "password": "p" * 129},
        {"email": "ada@example.com", "password": 12345678},
        {"email": "ada@example.com"},
        {"password": PASSWORD},
        {},
    ],
    ids=[
        "not-an-email",
        "no-domain",
        "nul",
        "email-too-long",
        "short-password",
        "long-password",
        "number-password",
        "no-password",
        "no-email",
        "empty",
    ],
)
def test_invalid_sign_up_is_422_and_creates_nobody(
    sql_client: TestClient, body: dict[str, Any]
) -> None:
    response = sql_client.post("/users", json=body)
    assert response.status_code == 422, response.text
    # The refused values, the password among them, are never echoed back.
    assert all(set(error) == {"type", "loc", "msg"} for error in response.json()["detail"])
    if "email" in body and "@example.com" in str(body["email"]):
        login = sql_client.post("/auth/token", data={"username": body["email"], "password": "x"})
        assert login.status_code == 401


@pytest.mark.parametrize(
    "form",
    [{"username": "ada@example.com"}, {"password": PASSWORD}, {}],
    ids=["no-password", "no-username", "empty"],
)
def test_login_without_both_fields_is_422(sql_client: TestClient, form: dict[str, str]) -> None:
    assert sql_client.post("/auth/token", data=form).status_code == 422


@pytest.mark.parametrize(
    "username",
    ["nobody@example.com", "not an email", "nul\u0000@example.com", "x" * 10_000],
    ids=["unknown", "not-an-email", "nul", "huge"],
)
def test_any_unknown_username_is_the_same_401(sql_client: TestClient, username: str) -> None:
    """The form takes any text; what cannot be a stored email is simply not found."""
    sign_up(sql_client, "ada@example.com")
    response = sql_client.post("/auth/token", data={"username": username, "password": PASSWORD})
    assert (response.status_code, response.json()) == (401, WRONG_LOGIN)


class CountingHasher(PasswordHasher):
    """The cheap hasher, counting the verifications it is asked for."""

    def __init__(self) -> None:
        self.verified = 0

    def hash(self, password: str) -> str:
        return CHEAP_HASHER.hash(password)

    def verify(self, password: str, password_hash: str) -> bool:
        self.verified += 1
        return CHEAP_HASHER.verify(password, password_hash)


def test_unknown_email_and_wrong_password_look_the_same(database_url: str) -> None:
    """Neither the answer nor the work done tells whether the email is registered."""
    hasher = CountingHasher()
    settings = make_settings(database_url=database_url, auto_migrate=False)
    with TestClient(build_app(settings, hasher=hasher)) as client:
        sign_up(client, "ada@example.com")
        answers: list[tuple[int, Any, str]] = []
        for username, password in [
            ("ada@example.com", "wrong-password"),
            ("eve@example.com", PASSWORD),
        ]:
            before = hasher.verified
            response = client.post("/auth/token", data={"username": username, "password": password})
            answers.append(
                (response.status_code, response.json(), response.headers["www-authenticate"])
            )
            assert hasher.verified == before + 1
    assert answers == [(401, WRONG_LOGIN, "Bearer")] * 2


def segment(value: dict[str, Any]) -> str:
    return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()


def claims(user_id: int, **changes: Any) -> dict[str, Any]:
    now = int(time.time())
    return {"sub": str(user_id), "iat": now, "exp": now + 600, **changes}


def signed(payload: dict[str, Any], key: str = SECRET_KEY, algorithm: str = "HS256") -> str:
    return jwt.encode(payload, key, algorithm=algorithm)  # pyright: ignore[reportUnknownMemberType]


def without(name: str, user_id: int) -> str:
    payload = claims(user_id)
    del payload[name]
    return signed(payload)


def tampered(user_id: int) -> str:
    token = signed(claims(user_id))
    header, payload, signature = token.split(".")
    return f"{header}.{payload}.{signature[:-4]}{'AAAA' if signature[-4:] != 'AAAA' else 'BBBB'}"


def another_users_claims_under_this_signature(user_id: int) -> str:
    header, _, signature = signed(claims(user_id)).split(".")
    return f"{header}.{segment(claims(user_id + 1))}.{signature}"


# Each makes the Authorization header from the id of a real, signed-up user.
ATTACKS: dict[str, Callable[[int], str]] = {
    "expired": lambda uid: "Bearer " + signed(claims(uid, iat=1_000, exp=2_000)),
    "tampered-signature": lambda uid: "Bearer " + tampered(uid),
    "claims-swapped-under-signature": lambda uid: (
        "Bearer " + another_users_claims_under_this_signature(uid)
    ),
    "alg-none": lambda uid: (
        f"Bearer {segment({'alg': 'none', 'typ': 'JWT'})}.{segment(claims(uid))}."
    ),
    "hs512-same-key": lambda uid: "Bearer " + signed(claims(uid), algorithm="HS512"),
    "rs256-header": lambda uid: (
        f"Bearer {segment({'alg': 'RS256', 'typ': 'JWT'})}.{segment(claims(uid))}."
        + signed(claims(uid)).split(".")[2]
    ),
    "another-key": lambda uid: "Bearer " + signed(claims(uid), key="another-key-" + "k" * 32),
    "unknown-user": lambda uid: "Bearer " + signed(claims(uid + 1000)),
    "sub-not-an-id": lambda uid: "Bearer " + signed(claims(uid, sub="ada@example.com")),
    "sub-zero": lambda uid: "Bearer " + signed(claims(uid, sub="0")),
    "sub-too-large": lambda uid: "Bearer " + signed(claims(uid, sub="2147483648")),
    "sub-padded": lambda uid: "Bearer " + signed(claims(uid, sub=f" {uid}")),
    "sub-number": lambda uid: "Bearer " + signed(claims(uid, sub=uid)),
    "no-exp": lambda uid: "Bearer " + without("exp", uid),
    "no-iat": lambda uid: "Bearer " + without("iat", uid),
    "no-sub": lambda uid: "Bearer " + without("sub", uid),
    "not-a-jwt": lambda uid: "Bearer x.y.z",
    "bearer-alone": lambda uid: "Bearer",
    "other-scheme": lambda uid: "Basic abc",
    "non-ascii": lambda uid: "Bearer ñ.ü.é",
    "token-without-scheme": lambda uid: signed(claims(uid)),
}


@pytest.fixture
def victim(sql_client: TestClient) -> Iterator[tuple[int, dict[str, str], dict[str, Any]]]:
    """A user with a valid login and an item of its own."""
    headers = register(sql_client)
    user_id = sql_client.get("/users/me", headers=headers).json()["id"]
    item = sql_client.post("/items", json={"name": "mine", "price": "1.00"}, headers=headers)
    assert item.status_code == 201, item.text
    yield user_id, headers, item.json()


@pytest.mark.parametrize("attack", ATTACKS.values(), ids=ATTACKS.keys())
def test_a_bad_token_is_401_and_changes_nothing(
    sql_client: TestClient,
    victim: tuple[int, dict[str, str], dict[str, Any]],
    attack: Callable[[int], str],
) -> None:
    user_id, _, item = victim
    # As bytes, so that a header that is not ASCII goes out as it is.
    headers = {b"Authorization": attack(user_id).encode()}
    url = f"/items/{item['id']}"
    for method, path, body in [
        ("GET", "/users/me", None),
        ("POST", "/items", {"name": "planted", "price": "1.00"}),
        ("PATCH", url, {"name": "changed"}),
        ("DELETE", url, None),
    ]:
        response = sql_client.request(method, path, json=body, headers=headers)
        assert (response.status_code, response.json()) == (401, INVALID_TOKEN), method
        assert response.headers["www-authenticate"] == "Bearer"
    assert sql_client.get("/items").json()["items"] == [item]


def test_a_deleted_users_token_is_refused(
    sql_client: TestClient, database_url: str, victim: tuple[int, dict[str, str], dict[str, Any]]
) -> None:
    user_id, headers, _ = victim
    engine = create_database_engine(database_url)
    with Session(engine) as session:
        session.execute(delete(UserRow).where(UserRow.id == user_id))
        session.commit()
    engine.dispose()
    response = sql_client.get("/users/me", headers=headers)
    assert (response.status_code, response.json()) == (401, INVALID_TOKEN)
    # The user's items went with it.
    assert sql_client.get("/items").json()["total"] == 0


def test_tokens_expire_after_the_configured_minutes(database_url: str) -> None:
    settings = make_settings(database_url=database_url, auto_migrate=False)
    settings.access_token_expire_minutes = 7
    with TestClient(build_app(settings)) as client:
        token = register(client)["Authorization"].removeprefix("Bearer ")
    decoded = jwt.decode(token, SECRET_KEY, algorithms=["HS256"])  # pyright: ignore[reportUnknownMemberType]
    assert decoded["exp"] - decoded["iat"] == 7 * 60
    assert decoded["sub"].isdigit()


def test_tokens_stay_valid_across_restarts_with_the_key_file(
    database_url: str, tmp_path: Path
) -> None:
    """Without SECRET_KEY the generated key file signs, and a new process reads it again."""
    settings = make_settings(
        database_url=database_url,
        auto_migrate=False,
        secret_key=None,
        secret_key_file=tmp_path / "key",
    )
    with TestClient(build_app(settings)) as client:
        headers = register(client)
    with TestClient(build_app(settings)) as client:
        assert client.get("/users/me", headers=headers).status_code == 200
