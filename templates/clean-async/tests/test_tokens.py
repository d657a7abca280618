"""Every way an access token can be wrong: each is a 401 "Could not validate credentials"
with `WWW-Authenticate: Bearer`, and changes nothing."""

import base64
import json
import time
from collections.abc import AsyncIterator, Callable
from dataclasses import dataclass
from typing import Any

import httpx
import pytest

from tests.conftest import bearer, empty_copy, log_in, make_app, settings_for, sign_up, signed

pytestmark = pytest.mark.anyio

ADA = "ada@example.com"
INVALID = {"detail": "Could not validate credentials"}


def b64(data: dict[str, Any] | bytes) -> str:
    raw = data if isinstance(data, bytes) else json.dumps(data).encode()
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def claims(user_id: int, **changes: Any) -> dict[str, Any]:
    now = int(time.time())
    return {"sub": str(user_id), "iat": now, "exp": now + 600, **changes}


def without(name: str, user_id: int) -> dict[str, Any]:
    return {key: value for key, value in claims(user_id).items() if key != name}


def forged(header: dict[str, Any], uid: int) -> str:
    """A token with this header, the claims of `uid`, and a signature of no key at all."""
    return f"Bearer {b64(header)}.{b64(claims(uid))}.{b64(b'not a signature')}"


def with_bearer(token: str) -> str:
    return f"Bearer {token}"


def good(uid: int) -> str:
    return signed(claims(uid))


def swap_claims(uid: int) -> str:
    """A valid token of `uid` whose claims are replaced by another user's."""
    header, _, signature = good(uid).split(".")
    return f"{header}.{b64(claims(uid + 1))}.{signature}"


NOW = int(time.time())
# Each case: the Authorization header, made from the id of a user who exists.
ATTACKS: dict[str, Callable[[int], str]] = {
    "expired": lambda uid: with_bearer(signed(claims(uid, iat=NOW - 7200, exp=NOW - 3600))),
    "tampered-signature": lambda uid: with_bearer(good(uid)[:-4] + "AAAA"),
    "tampered-claims": lambda uid: with_bearer(swap_claims(uid)),
    "alg-none": lambda uid: with_bearer(f"{b64({'alg': 'none'})}.{b64(claims(uid))}."),
    "alg-missing": lambda uid: forged({"typ": "JWT"}, uid),
    "hs512-same-key": lambda uid: with_bearer(signed(claims(uid), algorithm="HS512")),
    # Refused for its algorithm, before any key is looked at.
    "rs256": lambda uid: forged({"alg": "RS256", "typ": "JWT"}, uid),
    "other-key": lambda uid: with_bearer(signed(claims(uid), key="another-key-" + "x" * 40)),
    "user-never-existed": lambda uid: with_bearer(good(uid + 1000)),
    "sub-not-an-id": lambda uid: with_bearer(signed(claims(uid, sub=ADA))),
    "sub-zero": lambda uid: with_bearer(signed(claims(uid, sub="0"))),
    "sub-leading-zero": lambda uid: with_bearer(signed(claims(uid, sub=f"0{uid}"))),
    "sub-too-large": lambda uid: with_bearer(signed(claims(uid, sub="2147483648"))),
    "sub-not-ascii-digits": lambda uid: with_bearer(signed(claims(uid, sub="\u0661"))),
    "no-exp": lambda uid: with_bearer(signed(without("exp", uid))),
    "no-iat": lambda uid: with_bearer(signed(without("iat", uid))),
    "no-sub": lambda uid: with_bearer(signed(without("sub", uid))),
    "made-in-the-future": lambda uid: with_bearer(
        signed(claims(uid, iat=NOW + 3600, exp=NOW + 7200))
    ),
    "bearer-alone": lambda uid: "Bearer",
    "bearer-garbage": lambda uid: "Bearer x.y.z",
    "basic": lambda uid: "Basic abc",
    "token-without-scheme": good,
    "not-ascii": lambda uid: "Bearer é.ü.ß",
    "header-not-an-object": lambda uid: with_bearer(f"{b64(b'[]')}.{b64(claims(uid))}.sig"),
    "not-json": lambda uid: with_bearer(f"{b64(b'not json')}.{b64(b'[]')}.sig"),
}


@pytest.fixture(scope="module")
def anyio_backend() -> str:
    return "asyncio"


@dataclass(frozen=True)
class Target:
    client: httpx.AsyncClient
    user_id: int
    item: dict[str, Any]


@pytest.fixture(scope="module")
async def target(
    migrated_database: str, tmp_path_factory: pytest.TempPathFactory
) -> AsyncIterator[Target]:
    """One app for the whole table, since no case may change anything: a user, and an item
    of theirs for the cases to try to delete."""
    url = await empty_copy(migrated_database, tmp_path_factory.mktemp("tokens"))
    app = make_app(settings_for(database_url=url, auto_migrate=False))
    async with app.router.lifespan_context(app):
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            user_id = await sign_up(client, "ada@example.com")
            auth = bearer(await log_in(client, "ada@example.com"))
            created = await client.post(
                "/items", json={"name": "kept", "price": "3.00"}, headers=auth
            )
            assert created.status_code == 201, created.text
            yield Target(client, user_id, created.json())


@pytest.mark.parametrize("attack", ATTACKS.values(), ids=ATTACKS.keys())
async def test_a_bad_token_is_refused_and_changes_nothing(
    target: Target, attack: Callable[[int], str]
) -> None:
    client, user_id, item = target.client, target.user_id, target.item
    # As bytes: a header may hold any Latin-1 text, which httpx would not send as a str.
    headers = [(b"authorization", attack(user_id).encode("latin-1"))]
    # Every protected route takes its caller from one dependency: a read and a write show it.
    for method, url in [("GET", "/users/me"), ("DELETE", f"/items/{item['id']}")]:
        response = await client.request(method, url, headers=headers)
        assert (response.status_code, response.json()) == (401, INVALID), (method, url)
        assert response.headers["www-authenticate"] == "Bearer"
    assert (await client.get("/items")).json()["items"] == [item]
