"""Users and login over HTTP: sign-up, tokens, and the tokens an attacker would try."""

import base64
import hashlib
import hmac
import json
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from typing import Any

import jwt
import pytest
from fastapi.testclient import TestClient
from sqlalchemy import text

from app.core.db import create_db_engine
from app.core.security import PasswordHasher
from tests.conftest import (
    CHEAP_HASHER,
    PASSWORD,
    TEST_KEY,
    fresh_database,
    log_in,
    make_app,
    make_settings,
    sign_up,
)

BEARER = {"www-authenticate": "Bearer"}
NOT_AUTHENTICATED = {"detail": "Not authenticated"}
INVALID_TOKEN = {"detail": "Could not validate credentials"}
WRONG_LOGIN = {"detail": "Incorrect email or password"}
# Every route that needs a token, each with a body it would accept.
PROTECTED = [
    ("GET", "/users/me", None),
    ("POST", "/items", {"name": "forged", "price": "1.00"}),
    ("PATCH", "/items/1", {"name": "forged"}),
    ("DELETE", "/items/1", None),
]


def test_sign_up_log_in_and_read_me(client: TestClient) -> None:
    user = sign_up(client, "Ada@Example.COM")
    assert user == {"id": user["id"], "email": "ada@example.com"}
    response = client.post(
        "/auth/token", data={"username": "ADA@example.com", "password": PASSWORD}
    )
    assert response.status_code == 200, response.text
    token = response.json()
    assert set(token) == {"access_token", "token_type"} and token["token_type"] == "bearer"
    me = client.get("/users/me", headers={"Authorization": f"Bearer {token['access_token']}"})
    assert (me.status_code, me.json()) == (200, user)


def test_the_token_names_the_user_and_expires_as_configured(client: TestClient) -> None:
    user = sign_up(client, "ada@example.com")
    token = log_in(client, "ada@example.com")["Authorization"].removeprefix("Bearer ")
    claims = jwt.decode(token, TEST_KEY, algorithms=["HS256"])  # pyright: ignore[reportUnknownMemberType]
    assert claims["sub"] == str(user["id"])
    assert claims["exp"] - claims["iat"] == 30 * 60
    assert PASSWORD not in json.dumps(claims)


@pytest.mark.parametrize("email", ["ada@example.com", "ADA@example.com", "Ada@EXAMPLE.com"])
def test_a_taken_email_in_any_case_is_409(client: TestClient, email: str) -> None:
    sign_up(client, "ada@example.com")
    response = client.post("/users", json={"email": email, "password": "another-password"})
    assert (response.status_code, response.json()) == (409, {"detail": "Email already registered"})
    # The first password still logs in; the second was never stored.
    log_in(client, "ada@example.com")


@pytest.mark.parametrize(
    "body",
    [
        {"email": "not-an-email", "password": PASSWORD},
        {"email": "ada@", "password": PASSWORD},
        {"email": "a" * 64 + "@" + ("b" * 63 + ".") * 3 + "com", "password": PASSWORD},
        {"email": "ada@example.com", "password": "short12"},
        {"email": "ada@example.com", "password": "p" * 129},
        {"email": "ada@example.com", "password": 12345678},
        {"email": "ada@example.com"},
        {"password": PASSWORD},
        {"email": "ada@example.com", "password": PASSWORD, "admin": True},
    ],
    ids=[
        "bad email",
        "email without domain",
        "email over 254 characters",
        "password of 7",
        "password of 129",
        "password not a string",
        "password missing",
        "email missing",
        "unknown field",
    ],
)
def test_bad_sign_up_is_422_and_stores_nothing(
    shared_client: TestClient, body: dict[str, Any]
) -> None:
    response = shared_client.post("/users", json=body)
    assert response.status_code == 422, response.text
    # Nobody signed up: the only account that could have been made does not log in.
    login = {"username": "ada@example.com", "password": PASSWORD}
    assert shared_client.post("/auth/token", data=login).status_code == 401


def test_password_lengths_8_and_128_are_accepted(client: TestClient) -> None:
    for email, password in [("a@example.com", "p" * 8), ("b@example.com", "p" * 128)]:
        sign_up(client, email, password)
        log_in(client, email, password)


class CountingHasher:
    """The cheap hasher, counting its verifications."""

    def __init__(self, hasher: PasswordHasher) -> None:
        self.hasher = hasher
        self.verified = 0

    def hash(self, password: str) -> str:
        return self.hasher.hash(password)

    def verify(self, password: str, hash: str) -> bool:
        self.verified += 1
        return self.hasher.verify(password, hash)


def test_unknown_email_and_wrong_password_answer_alike_for_the_same_work(
    database_url: str,
) -> None:
    hasher = CountingHasher(CHEAP_HASHER)
    with TestClient(make_app(make_settings(database_url), hasher)) as client:
        sign_up(client, "ada@example.com")
        answers: list[tuple[int, Any, str, int]] = []
        for username, password in [
            ("ada@example.com", "wrong-password"),
            ("nobody@example.com", PASSWORD),
            ("nobody\x00@example.com", PASSWORD),
            ("x" * 300, PASSWORD),
        ]:
            hasher.verified = 0
            response = client.post("/auth/token", data={"username": username, "password": password})
            answers.append(
                (
                    response.status_code,
                    response.json(),
                    response.headers["www-authenticate"],
                    hasher.verified,
                )
            )
    assert answers == [(401, WRONG_LOGIN, "Bearer", 1)] * 4


@pytest.mark.parametrize(("method", "path", "body"), PROTECTED)
@pytest.mark.parametrize("header", [None, ""], ids=["no header", "empty header"])
def test_protected_routes_without_a_token_are_401(
    shared_client: TestClient, method: str, path: str, body: object, header: str | None
) -> None:
    headers = {} if header is None else {"Authorization": header}
    response = shared_client.request(method, path, json=body, headers=headers)
    assert (response.status_code, response.json()) == (401, NOT_AUTHENTICATED)
    assert response.headers["www-authenticate"] == "Bearer"


def b64url(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def encode_part(data: dict[str, Any]) -> str:
    return b64url(json.dumps(data, separators=(",", ":")).encode())


@dataclass
class Forger:
    """Builds tokens naming ada, who owns an item; and holds bob's real token, though bob has
    been deleted since he logged in."""

    ada_id: int
    bob_token: str

    def claims(self, **changes: Any) -> dict[str, Any]:
        """Claims of a good token for ada, with changes; a change to None drops the claim."""
        now = datetime.now(UTC)
        claims: dict[str, Any] = {
            "sub": str(self.ada_id),
            "iat": now,
            "exp": now + timedelta(minutes=30),
        }
        claims.update(changes)
        return {name: value for name, value in claims.items() if value is not None}

    def sign(self, claims: dict[str, Any], key: str = TEST_KEY, algorithm: str = "HS256") -> str:
        with warnings.catch_warnings():
            # PyJWT warns that the key is short for HS512; the forger does not mind.
            warnings.simplefilter("ignore")
            return "Bearer " + jwt.encode(claims, key, algorithm=algorithm)  # pyright: ignore[reportUnknownMemberType]

    def by_hand(self, header: dict[str, Any], key: str | None) -> str:
        """A token for ada with any header, signed with HMAC-SHA256 under key, or unsigned."""
        now = int(datetime.now(UTC).timestamp())
        payload = {"sub": str(self.ada_id), "iat": now, "exp": now + 1800}
        signing_input = f"{encode_part(header)}.{encode_part(payload)}"
        signature = b""
        if key is not None:
            signature = hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest()
        return f"Bearer {signing_input}.{b64url(signature)}"

    def tampered(self) -> str:
        """bob's real token with its payload swapped for one naming ada."""
        header, _, signature = self.bob_token.split(".")
        payload = encode_part({"sub": str(self.ada_id), "iat": 0, "exp": 2**40})
        return f"Bearer {header}.{payload}.{signature}"


def ago(minutes: int) -> datetime:
    return datetime.now(UTC) - timedelta(minutes=minutes)


# Each case: the Authorization header an attacker sends.
ATTACKS: dict[str, Callable[[Forger], str]] = {
    "expired": lambda f: f.sign(f.claims(iat=ago(31), exp=ago(1))),
    "tampered signature": Forger.tampered,
    "alg none": lambda f: f.by_hand({"alg": "none", "typ": "JWT"}, None),
    "HS512 with the same key": lambda f: f.sign(f.claims(), algorithm="HS512"),
    "RS256 header": lambda f: f.by_hand({"alg": "RS256", "typ": "JWT"}, TEST_KEY),
    "signed with another key": lambda f: f.sign(f.claims(), key="x" * 48),
    "user deleted": lambda f: f"Bearer {f.bob_token}",
    "sub not a number": lambda f: f.sign(f.claims(sub="ada")),
    "sub zero": lambda f: f.sign(f.claims(sub="0")),
    "sub past 32 bits": lambda f: f.sign(f.claims(sub="2147483648")),
    "sub with a sign": lambda f: f.sign(f.claims(sub=f"+{f.ada_id}")),
    "sub in other digits": lambda f: f.sign(f.claims(sub="\u0661")),
    "missing exp": lambda f: f.sign(f.claims(exp=None)),
    "missing iat": lambda f: f.sign(f.claims(iat=None)),
    "missing sub": lambda f: f.sign(f.claims(sub=None)),
    "Bearer alone": lambda f: "Bearer",
    "Bearer x.y.z": lambda f: "Bearer x.y.z",
    "Basic credentials": lambda f: "Basic YWRhOnBhc3N3b3Jk",
    "token without its scheme": lambda f: f.sign(f.claims()).removeprefix("Bearer "),
    "non-ASCII": lambda f: "Bearer \xe9.\xfc.\xf1",
    "long garbage": lambda f: "Bearer " + "x" * 4000,
}


@dataclass
class Target:
    client: TestClient
    forger: Forger
    ada: dict[str, str]


@pytest.fixture(scope="module")
def target(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Target]:
    """An app with ada, and bob deleted after he logged in: shared by the attacks."""
    with (
        fresh_database(tmp_path_factory.mktemp("attacks")) as url,
        TestClient(make_app(make_settings(url, auto_migrate=True))) as client,
    ):
        ada_id = sign_up(client, "ada@example.com")["id"]
        sign_up(client, "bob@example.com")
        bob = log_in(client, "bob@example.com")["Authorization"].removeprefix("Bearer ")
        # The app's own engine: on SQLite, foreign keys (the cascade) are per connection.
        engine = create_db_engine(url)
        try:
            with engine.begin() as connection:
                connection.execute(text("DELETE FROM users WHERE email = 'bob@example.com'"))
        finally:
            engine.dispose()
        yield Target(client, Forger(ada_id, bob), log_in(client, "ada@example.com"))


@pytest.mark.parametrize(("name", "attack"), ATTACKS.items(), ids=ATTACKS.keys())
def test_a_forged_or_bad_token_is_401_and_changes_nothing(
    target: Target, name: str, attack: Callable[[Forger], str]
) -> None:
    body = {"name": f"ada's {name}", "price": "1.00"}
    item = target.client.post("/items", json=body, headers=target.ada).json()
    # Deleting ada's item would succeed with a token the app took for hers.
    url = f"/items/{item['id']}"
    header = [(b"Authorization", attack(target.forger).encode("latin-1"))]
    response = target.client.delete(url, headers=header)
    assert response.status_code == 401, response.text
    assert response.json() == INVALID_TOKEN
    assert response.headers["www-authenticate"] == "Bearer"
    assert target.client.get(url).json() == item
