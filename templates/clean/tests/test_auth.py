"""Users and tokens over HTTP: signing up, logging in, the token's checks, and who may
change which item."""

# PyJWT's key types name the classes of `cryptography`, which is not installed: unknown to
# pyright, in this file alone.
# pyright: reportUnknownMemberType=false

import base64
import hashlib
import hmac
import json
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from typing import Any

import jwt
import pytest
from fastapi.testclient import TestClient
from sqlalchemy import create_engine, text

from app.core.settings import Settings
from tests.conftest import PASSWORD, TEST_HASHER, TEST_SECRET_KEY, log_in, make_app

BEARER = {"www-authenticate": "Bearer"}
INVALID = {"detail": "Could not validate credentials"}


def user_id(client: TestClient, auth: dict[str, str]) -> int:
    me: int = client.get("/users/me", headers=auth).json()["id"]
    return me


# Signing up and logging in


def test_sign_up_log_in_and_read_me(client: TestClient) -> None:
    response = client.post("/users", json={"email": "Ada@Example.COM", "password": PASSWORD})
    assert response.status_code == 201, response.text
    user = response.json()
    assert user == {"id": user["id"], "email": "ada@example.com"}

    # The username is lower-cased too.
    token = client.post("/auth/token", data={"username": "ADA@example.com", "password": PASSWORD})
    assert token.status_code == 200, token.text
    assert token.json()["token_type"] == "bearer"
    auth = {"Authorization": f"Bearer {token.json()['access_token']}"}
    assert client.get("/users/me", headers=auth).json() == user


def test_the_token_names_the_user_and_expires(client: TestClient, settings: Settings) -> None:
    auth = log_in(client, "ada@example.com")
    token = auth["Authorization"].removeprefix("Bearer ")
    assert jwt.get_unverified_header(token)["alg"] == "HS256"
    claims = jwt.decode(token, TEST_SECRET_KEY, algorithms=["HS256"])
    assert claims["sub"] == str(user_id(client, auth))
    assert claims["exp"] - claims["iat"] == settings.access_token_expire_minutes * 60


@pytest.mark.parametrize("taken", ["ada@example.com", "ADA@example.com", "ada@EXAMPLE.com"])
def test_a_taken_email_is_409_whatever_its_case(client: TestClient, taken: str) -> None:
    client.post("/users", json={"email": "ada@example.com", "password": PASSWORD})
    response = client.post("/users", json={"email": taken, "password": "another-password"})
    assert (response.status_code, response.json()) == (409, {"detail": "Email already registered"})
    # The first password still logs in; the second was not stored anywhere.
    assert client.post("/auth/token", data={"username": taken, "password": PASSWORD}).is_success


@pytest.mark.parametrize(
    "body",
    [
        {"email": "not-an-email", "password": PASSWORD},
        {"email": "ada@", "password": PASSWORD},
        {"email": f"{'a' * 64}@{'b' * 63}.{'c' * 63}.{'d' * 63}.com", "password": PASSWORD},
        {"email": "ada@example.com", "password": "short"},
        {"email": "ada@example.com", "password": "x" * 129},
        {"email": "ada@example.com"},
        {"password": PASSWORD},
        {"email": None, "password": PASSWORD},
    ],
    ids=[
        "bad email",
        "no domain",
        "email over 254",
        "short password",
        "long password",
        "no password",
        "no email",
        "null email",
    ],
)
def test_a_bad_sign_up_is_422(shared_client: TestClient, body: dict[str, Any]) -> None:
    response = shared_client.post("/users", json=body)
    assert response.status_code == 422, response.text
    login = {"username": "ada@example.com", "password": PASSWORD}
    assert shared_client.post("/auth/token", data=login).status_code == 401


@dataclass
class CountingHasher:
    """The tests' hasher, counting its verifications."""

    verified: int = 0

    def hash(self, password: str) -> str:
        return TEST_HASHER.hash(password)

    def verify(self, password: str, password_hash: str) -> bool:
        self.verified += 1
        return TEST_HASHER.verify(password, password_hash)


def test_unknown_email_and_wrong_password_look_the_same(settings: Settings) -> None:
    hasher = CountingHasher()
    with TestClient(make_app(settings, hasher)) as client:
        client.post("/users", json={"email": "ada@example.com", "password": PASSWORD})
        answers: list[tuple[int, object, list[str]]] = []
        for username, password in [("ada@example.com", "wrong-password"), ("eve@x.org", PASSWORD)]:
            before = hasher.verified
            response = client.post("/auth/token", data={"username": username, "password": password})
            # Each costs one verification: an unknown email's against the dummy hash.
            assert hasher.verified == before + 1
            answers.append(
                (
                    response.status_code,
                    response.json(),
                    response.headers.get_list("www-authenticate"),
                )
            )
    assert answers[0] == answers[1] == (401, {"detail": "Incorrect email or password"}, ["Bearer"])


@pytest.mark.parametrize(
    "form",
    [{"username": "ada@example.com"}, {"password": PASSWORD}, {}],
    ids=["no password", "no username", "empty"],
)
def test_an_incomplete_login_form_is_422(shared_client: TestClient, form: dict[str, str]) -> None:
    assert shared_client.post("/auth/token", data=form).status_code == 422


@pytest.mark.parametrize(
    "username",
    ["a\x00b@example.com", "x" * 300, "ünknown@exämple.com"],
    ids=["NUL", "long", "non-ASCII"],
)
def test_a_username_no_account_can_have_is_401(shared_client: TestClient, username: str) -> None:
    login = {"username": username, "password": PASSWORD}
    response = shared_client.post("/auth/token", data=login)
    assert (response.status_code, response.json()) == (
        401,
        {"detail": "Incorrect email or password"},
    )


# The token


PROTECTED = [
    ("POST", "/items", {"name": "lamp", "price": "1.00"}),
    ("PATCH", "/items/1", {"name": "lamp"}),
    ("DELETE", "/items/1", None),
    ("GET", "/users/me", None),
]


@pytest.mark.parametrize(("method", "path", "body"), PROTECTED)
@pytest.mark.parametrize("headers", [{}, {"Authorization": ""}], ids=["no header", "empty"])
def test_a_protected_route_without_a_token_is_401(
    shared_client: TestClient,
    method: str,
    path: str,
    body: dict[str, str] | None,
    headers: dict[str, str],
) -> None:
    response = shared_client.request(method, path, json=body, headers=headers)
    assert (response.status_code, response.json()) == (401, {"detail": "Not authenticated"})
    assert response.headers["www-authenticate"] == "Bearer"


@dataclass
class Victim:
    """A signed-up user with an item, and what a forger knows or can guess."""

    user_id: int
    item_id: int
    database_url: str

    def claims(self, **changes: Any) -> dict[str, Any]:
        now = datetime.now(UTC)
        claims: dict[str, Any] = {
            "sub": str(self.user_id),
            "iat": now,
            "exp": now + timedelta(minutes=5),
        }
        claims.update(changes)
        return {name: value for name, value in claims.items() if value is not None}


def b64(data: dict[str, Any]) -> str:
    raw = json.dumps(data, default=lambda moment: int(moment.timestamp())).encode()
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unsigned(victim: Victim) -> str:
    return f"Bearer {b64({'alg': 'none', 'typ': 'JWT'})}.{b64(victim.claims())}."


def rs256_signed_with_the_hmac_key(victim: Victim) -> str:
    # The algorithm confusion attack: an HMAC over the token under an RSA header.
    signing_input = f"{b64({'alg': 'RS256', 'typ': 'JWT'})}.{b64(victim.claims())}"
    mac = hmac.new(TEST_SECRET_KEY.encode(), signing_input.encode(), hashlib.sha256).digest()
    return f"Bearer {signing_input}.{base64.urlsafe_b64encode(mac).rstrip(b'=').decode()}"


def tampered(victim: Victim) -> str:
    token = jwt.encode(victim.claims(), TEST_SECRET_KEY, algorithm="HS256")
    head, _, signature = token.rpartition(".")
    return f"Bearer {head}.{signature[:5]}{'B' if signature[5] == 'A' else 'A'}{signature[6:]}"


def of_a_deleted_user(victim: Victim) -> str:
    token = jwt.encode(victim.claims(), TEST_SECRET_KEY, algorithm="HS256")
    engine = create_engine(victim.database_url)
    with engine.begin() as connection:
        connection.execute(text("DELETE FROM users WHERE id = :id"), {"id": victim.user_id})
    engine.dispose()
    return f"Bearer {token}"


def signed(
    key: str = TEST_SECRET_KEY, algorithm: str = "HS256", **changes: Any
) -> Callable[[Victim], str]:
    def make(victim: Victim) -> str:
        return f"Bearer {jwt.encode(victim.claims(**changes), key, algorithm=algorithm)}"

    return make


def header(value: str | bytes) -> Callable[[Victim], str | bytes]:
    return lambda victim: value


LONG_AGO = datetime(2020, 1, 1, tzinfo=UTC)
# Each makes an Authorization header for the victim's account.
ATTACKS: dict[str, Callable[[Victim], str | bytes]] = {
    "expired": signed(iat=LONG_AGO, exp=LONG_AGO + timedelta(minutes=30)),
    "tampered signature": tampered,
    "alg none": unsigned,
    "HS512 with the same key": signed(algorithm="HS512"),
    "RS256 header": rs256_signed_with_the_hmac_key,
    "another key": signed(key="another-signing-key-of-32-characters-or-more"),
    "user deleted": of_a_deleted_user,
    "unknown user": signed(sub="2147483647"),
    "sub not an id": signed(sub="ada@example.com"),
    "sub zero": signed(sub="0"),
    "sub past int32": signed(sub="2147483648"),
    "sub with a leading zero": signed(sub="01"),
    "sub a non-ASCII digit": signed(sub="\u0661"),
    "missing exp": signed(exp=None),
    "missing iat": signed(iat=None),
    "missing sub": signed(sub=None),
    "bare Bearer": header("Bearer"),
    "Bearer x.y.z": header("Bearer x.y.z"),
    "Basic scheme": header("Basic abc"),
    "non-ASCII": header("Bearer \u00e9\u00e8".encode()),
    "garbage": header("Bearer !!!.@@@.###"),
}


@pytest.mark.parametrize("name", ATTACKS.keys())
def test_a_bad_token_is_401_and_changes_nothing(
    shared_client: TestClient, module_database_url: str, name: str
) -> None:
    client, attack = shared_client, ATTACKS[name]
    # A victim of its own for each case, in the app the cases share.
    auth = log_in(client, f"{name.replace(' ', '-')}@example.com")
    item = client.post("/items", json={"name": name, "price": "1.00"}, headers=auth).json()
    victim = Victim(user_id=item["owner_id"], item_id=item["id"], database_url=module_database_url)
    before = client.get("/items").json()
    forged = {"Authorization": attack(victim)}
    requests = [
        ("GET", "/users/me", None),
        ("POST", "/items", {"name": f"forged {name}", "price": "1.00"}),
        ("PATCH", f"/items/{victim.item_id}", {"name": "forged"}),
        ("DELETE", f"/items/{victim.item_id}", None),
    ]
    for method, path, body in requests:
        response = client.request(method, path, json=body, headers=forged)  # type: ignore[arg-type]
        assert (response.status_code, response.json()) == (401, INVALID), (method, path)
        assert response.headers["www-authenticate"] == "Bearer"
    if attack is not of_a_deleted_user:  # which takes the user's items with it
        assert client.get("/items").json() == before


# Items and their owners


@pytest.fixture
def item(client: TestClient, auth: dict[str, str]) -> dict[str, Any]:
    response = client.post(
        "/items", json={"name": "lamp", "description": "brass", "price": "12.50"}, headers=auth
    )
    assert response.status_code == 201, response.text
    body: dict[str, Any] = response.json()
    return body


@pytest.fixture
def shared_item(shared_client: TestClient, shared_auth: dict[str, str]) -> dict[str, Any]:
    """An item of its own for each case, in the app the cases share."""
    body = {"name": f"lamp {uuid.uuid4().hex}", "description": "brass", "price": "12.50"}
    response = shared_client.post("/items", json=body, headers=shared_auth)
    assert response.status_code == 201, response.text
    created: dict[str, Any] = response.json()
    return created


def test_only_the_owner_changes_or_deletes_an_item(
    client: TestClient, auth: dict[str, str], item: dict[str, Any]
) -> None:
    other = log_in(client, "eve@example.com")
    url = f"/items/{item['id']}"
    for method, body in [("PATCH", {"name": "mine now"}), ("PATCH", {}), ("DELETE", None)]:
        response = client.request(method, url, json=body, headers=other)
        # The same answer as a missing item: nothing tells another user it exists.
        assert (response.status_code, response.json()) == (
            404,
            {"detail": f"Item {item['id']} not found"},
        )
    assert client.get(url).json() == item
    assert client.delete(url, headers=auth).status_code == 204
    assert client.get(url).status_code == 404


# Stands for the item's own name. The other names of the table are used once each, so the
# cases can share one app.
SAME_NAME = object()


@pytest.mark.parametrize(
    ("change", "changed"),
    [
        ({"price": "0.10"}, {"price": "0.10"}),
        ({"price": 0.1}, {"price": "0.10"}),
        ({"price": "9999999999.99"}, {"price": "9999999999.99"}),
        ({"name": "desk lamp"}, {"name": "desk lamp"}),
        ({"description": None}, {"description": None}),
        ({"description": "green"}, {"description": "green"}),
        ({"name": SAME_NAME}, {}),
        ({}, {}),
        (
            {"name": "desk", "price": 3, "description": None},
            {"name": "desk", "price": "3.00", "description": None},
        ),
    ],
)
def test_patch_changes_only_what_is_sent(
    shared_client: TestClient,
    shared_auth: dict[str, str],
    shared_item: dict[str, Any],
    change: dict[str, Any],
    changed: dict[str, Any],
) -> None:
    if change.get("name") is SAME_NAME:
        change = {**change, "name": shared_item["name"]}
    url = f"/items/{shared_item['id']}"
    response = shared_client.patch(url, json=change, headers=shared_auth)
    assert response.status_code == 200, response.text
    assert response.json() == {**shared_item, **changed}
    assert shared_client.get(url).json() == {**shared_item, **changed}


@pytest.mark.parametrize(
    "body",
    [
        b'{"name": null}',
        b'{"price": null}',
        b'{"name": ""}',
        json.dumps({"name": "x" * 101}).encode(),
        b'{"price": "-1"}',
        b'{"price": "0.001"}',
        b'{"price": "NaN"}',
        b'{"price": 1e400}',
        json.dumps({"description": "x" * 1001}).encode(),
        b'{"description": "\\u0000"}',
        b'{"name": 5}',
        b"[]",
        b"",
    ],
)
def test_a_bad_patch_is_422_and_changes_nothing(
    shared_client: TestClient,
    shared_auth: dict[str, str],
    shared_item: dict[str, Any],
    body: bytes,
) -> None:
    headers = {**shared_auth, "content-type": "application/json"}
    url = f"/items/{shared_item['id']}"
    response = shared_client.patch(url, content=body, headers=headers)
    assert response.status_code == 422, response.text
    assert shared_client.get(url).json() == shared_item


def test_patch_to_a_taken_name_is_409(
    client: TestClient, auth: dict[str, str], item: dict[str, Any]
) -> None:
    client.post("/items", json={"name": "desk", "price": "1.00"}, headers=auth)
    response = client.patch(f"/items/{item['id']}", json={"name": "desk"}, headers=auth)
    assert (response.status_code, response.json()) == (
        409,
        {"detail": "An item named 'desk' already exists"},
    )
    assert client.get(f"/items/{item['id']}").json() == item
