"""Users over HTTP: sign-up, login, the caller's identity and owner-only writes.
(The ways a token can be wrong are in test_tokens.py.)"""

import threading
import time
from typing import Any

import httpx
import jwt
import pytest
from pwdlib import PasswordHash

from tests.conftest import (
    CHEAP_HASH,
    PASSWORD,
    bearer,
    decoded,
    execute,
    log_in,
    sign_up,
)

pytestmark = pytest.mark.anyio

ADA = "ada@example.com"
NOT_AUTHENTICATED = {"detail": "Not authenticated"}
INVALID = {"detail": "Could not validate credentials"}
INCORRECT = {"detail": "Incorrect email or password"}


async def test_sign_up_log_in_and_me(client: httpx.AsyncClient) -> None:
    response = await client.post("/users", json={"email": "Ada@Example.COM", "password": PASSWORD})
    assert response.status_code == 201, response.text
    user = response.json()
    assert user == {"id": user["id"], "email": ADA}
    # The login name is the email in any case.
    token = await log_in(client, "ADA@example.com")
    me = await client.get("/users/me", headers=bearer(token))
    assert me.status_code == 200
    assert me.json() == user


async def test_the_token_is_hs256_with_the_configured_lifetime(
    client: httpx.AsyncClient, user_id: int
) -> None:
    response = await client.post("/auth/token", data={"username": ADA, "password": PASSWORD})
    assert response.json()["token_type"] == "bearer"
    token = response.json()["access_token"]
    assert jwt.get_unverified_header(token)["alg"] == "HS256"
    claims = decoded(token)
    assert claims["sub"] == str(user_id)
    assert claims["exp"] - claims["iat"] == 30 * 60
    assert abs(claims["iat"] - time.time()) < 60


@pytest.mark.parametrize("email", [ADA, "ADA@example.com", "ada@EXAMPLE.com"])
async def test_a_taken_email_is_409_in_any_case(
    client: httpx.AsyncClient, user_id: int, email: str
) -> None:
    response = await client.post("/users", json={"email": email, "password": "another-password"})
    assert response.status_code == 409
    assert response.json() == {"detail": "Email already registered"}
    # The first account keeps its password.
    await log_in(client, ADA)


BAD_SIGN_UPS = {
    "not-an-email": {"email": "ada", "password": PASSWORD},
    "no-domain": {"email": "ada@", "password": PASSWORD},
    "too-long": {
        "email": "a" * 64 + "@" + "b" * 63 + "." + "c" * 63 + "." + "d" * 63 + ".com",
        "password": PASSWORD,
    },
    "nul": {"email": "ada\x00@example.com", "password": PASSWORD},
    "short-password": {"email": ADA, "password": "1234567"},
    "long-password": {"email": ADA, "password": "x" * 129},
    "no-password": {"email": ADA},
    "no-email": {"password": PASSWORD},
    "password-not-text": {"email": ADA, "password": 12345678},
}


@pytest.mark.parametrize("body", BAD_SIGN_UPS.values(), ids=BAD_SIGN_UPS.keys())
async def test_bad_sign_up_is_422_and_creates_no_one(
    client: httpx.AsyncClient, body: dict[str, Any]
) -> None:
    response = await client.post("/users", json=body)
    assert response.status_code == 422, response.text
    # Whatever was refused, the email is still free (or was never one).
    assert (
        await client.post("/users", json={"email": ADA, "password": PASSWORD})
    ).status_code == 201


@pytest.mark.parametrize("password", ["x" * 8, "x" * 128, "pass word with spaces ✓"])
async def test_passwords_at_the_bounds_are_accepted(
    client: httpx.AsyncClient, password: str
) -> None:
    await sign_up(client, ADA, password)
    await log_in(client, ADA, password)


class CountingHash(PasswordHash):
    """The test hasher, counting its checks and noting the threads they ran on."""

    def __init__(self) -> None:
        super().__init__(CHEAP_HASH.hashers)
        self.threads: list[int] = []

    def hash(self, password: str | bytes, *, salt: bytes | None = None) -> str:
        self.threads.append(threading.get_ident())
        return super().hash(password, salt=salt)

    def verify(self, password: str | bytes, hash: str | bytes) -> bool:
        self.threads.append(threading.get_ident())
        return super().verify(password, hash)


@pytest.fixture
def password_hash() -> CountingHash:
    return CountingHash()


@pytest.mark.parametrize(
    ("username", "password"),
    [(ADA, "wrong-password"), ("nobody@example.com", PASSWORD), ("ADA\x00", PASSWORD)],
    ids=["wrong-password", "unknown-email", "nul-in-email"],
)
async def test_wrong_password_and_unknown_email_are_answered_alike(
    client: httpx.AsyncClient,
    user_id: int,
    password_hash: CountingHash,
    username: str,
    password: str,
) -> None:
    # Start-up made the dummy hash; sign-up hashed ada's password.
    password_hash.threads.clear()
    response = await client.post("/auth/token", data={"username": username, "password": password})
    assert (response.status_code, response.json()) == (401, INCORRECT)
    assert response.headers["www-authenticate"] == "Bearer"
    # The same work either way: one check of a password against a hash.
    assert len(password_hash.threads) == 1


async def test_hashing_runs_off_the_event_loop(
    client: httpx.AsyncClient, password_hash: CountingHash
) -> None:
    await sign_up(client, ADA)
    await log_in(client, ADA)
    # The dummy hash at start-up, the sign-up's hash, the login's check.
    assert len(password_hash.threads) == 3
    assert threading.get_ident() not in password_hash.threads


@pytest.mark.parametrize(
    "body",
    [{"username": ADA}, {"password": PASSWORD}, {}],
    ids=["no-password", "no-username", "nothing"],
)
async def test_login_without_a_field_is_422(
    client: httpx.AsyncClient, user_id: int, body: dict[str, str]
) -> None:
    assert (await client.post("/auth/token", data=body)).status_code == 422


# Every route that needs a token, with a body it would accept.
PROTECTED = [
    ("GET", "/users/me", None),
    ("POST", "/items", {"name": "lamp", "price": "1.00"}),
    ("PATCH", "/items/1", {"price": "2.00"}),
    ("DELETE", "/items/1", None),
]


@pytest.mark.parametrize("header", [None, ""], ids=["no-header", "empty-header"])
@pytest.mark.parametrize(("method", "url", "body"), PROTECTED)
async def test_protected_routes_need_a_token(
    client: httpx.AsyncClient,
    auth: dict[str, str],
    method: str,
    url: str,
    body: dict[str, str] | None,
    header: str | None,
) -> None:
    await client.post("/items", json={"name": "kept", "price": "3.00"}, headers=auth)
    headers = {} if header is None else {"Authorization": header}
    response = await client.request(method, url, json=body, headers=headers)
    assert (response.status_code, response.json()) == (401, NOT_AUTHENTICATED)
    assert response.headers["www-authenticate"] == "Bearer"
    assert (await client.get("/items")).json()["items"][0]["price"] == "3.00"


async def test_another_users_item_is_404_and_stays_as_it_was(
    client: httpx.AsyncClient, auth: dict[str, str]
) -> None:
    item = (
        await client.post("/items", json={"name": "lamp", "price": "9.00"}, headers=auth)
    ).json()
    await sign_up(client, "bob@example.com")
    bob = bearer(await log_in(client, "bob@example.com"))
    url = f"/items/{item['id']}"
    missing = {"detail": f"Item {item['id']} not found"}
    for response in [
        await client.patch(url, json={"price": "0.01"}, headers=bob),
        await client.patch(url, json={}, headers=bob),
        await client.delete(url, headers=bob),
    ]:
        assert (response.status_code, response.json()) == (404, missing)
    assert (await client.get(url)).json() == item
    # The owner still may.
    assert (await client.patch(url, json={"price": "1.00"}, headers=auth)).status_code == 200
    assert (await client.delete(url, headers=auth)).status_code == 204


async def test_a_deleted_users_tokens_and_items_go_with_it(
    client: httpx.AsyncClient, database_url: str, auth: dict[str, str], user_id: int
) -> None:
    await client.post("/items", json={"name": "lamp", "price": "9.00"}, headers=auth)
    await execute(database_url, f"DELETE FROM users WHERE id = {user_id}")
    assert (await client.get("/items")).json()["total"] == 0
    response = await client.get("/users/me", headers=auth)
    assert (response.status_code, response.json()) == (401, INVALID)
    # The next user gets a new id: the old tokens name no one, now and later.
    assert await sign_up(client, "bob@example.com") != user_id
    assert (await client.get("/users/me", headers=auth)).status_code == 401
