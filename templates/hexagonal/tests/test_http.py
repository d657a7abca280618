"""The HTTP adapter end to end: the round trips on each outbound adapter (`client`), the
refused inputs, which never reach an adapter, on the SQL one alone (`sql_client`)."""

import json
import logging
import re
from pathlib import Path
from typing import Any

import pytest
from fastapi.testclient import TestClient
from sqlalchemy.orm import Session

from app.adapters.outbound.security.tokens import JwtTokenService
from app.adapters.outbound.sql.database import create_database_engine
from app.adapters.outbound.sql.tables import ItemRow
from tests.conftest import SECRET_KEY, build_app, make_settings, register, unreachable_databases

WIDGET = {"name": "widget", "description": "a small part", "price": "2.50"}
Headers = dict[str, str]


def create(client: TestClient, owner: Headers, **fields: Any) -> dict[str, Any]:
    response = client.post("/items", json={**WIDGET, **fields}, headers=owner)
    assert response.status_code == 201, response.text
    body: dict[str, Any] = response.json()
    return body


def listed(client: TestClient, **params: int) -> list[dict[str, Any]]:
    response = client.get("/items", params=params)
    assert response.status_code == 200, response.text
    items: list[dict[str, Any]] = response.json()["items"]
    return items


def test_health_and_readiness(client: TestClient) -> None:
    assert client.get("/health").json() == {"status": "ok"}
    response = client.get("/health/ready")
    assert response.status_code == 200
    assert response.json() == {"status": "ok"}


@pytest.mark.parametrize("page", ["/docs", "/redoc"])
def test_docs_pages_load_their_assets_from_the_app(sql_client: TestClient, page: str) -> None:
    """No CDN: the pages render offline, behind a proxy, in an air-gapped network."""
    html = sql_client.get(page)
    assert html.status_code == 200
    assets = re.findall(r"""(?:src|href)=["']?([^"' >]+\.(?:js|css))""", html.text)
    assert assets
    for asset in assets:
        assert asset.startswith("/"), asset
        assert sql_client.get(asset).status_code == 200, asset


def test_openapi_title_comes_from_settings(client: TestClient) -> None:
    response = client.get("/openapi.json")
    assert response.status_code == 200
    assert response.json()["info"]["title"] == "Test API"


def test_create_get_list_delete(client: TestClient) -> None:
    owner = register(client)
    me = client.get("/users/me", headers=owner).json()
    created = create(client, owner)
    assert created == {**WIDGET, "id": created["id"], "owner_id": me["id"]}
    item_url = f"/items/{created['id']}"
    assert client.get(item_url).json() == created

    second = create(client, owner, name="gadget", description=None)
    assert second["id"] > created["id"]
    assert client.get("/items").json() == {
        "items": [created, second],
        "total": 2,
        "offset": 0,
        "limit": 50,
    }
    page = client.get("/items", params={"offset": 1, "limit": 1}).json()
    assert page == {"items": [second], "total": 2, "offset": 1, "limit": 1}
    assert client.get("/items", params={"offset": 2}).json()["items"] == []

    assert client.delete(item_url, headers=owner).status_code == 204
    assert client.get(item_url).status_code == 404
    assert client.delete(item_url, headers=owner).status_code == 404
    assert listed(client) == [second]


def test_list_pages_default_to_fifty(sql_client: TestClient, database_url: str) -> None:
    register(sql_client)
    engine = create_database_engine(database_url)
    with Session(engine) as session:
        session.add_all(ItemRow(name=f"item {n}", price_cents=n, owner_id=1) for n in range(51))
        session.commit()
    engine.dispose()
    first = sql_client.get("/items").json()
    assert (len(first["items"]), first["total"]) == (50, 51)
    assert len(listed(sql_client, limit=100)) == 51


def test_description_may_be_left_out(client: TestClient) -> None:
    response = client.post("/items", json={"name": "bolt", "price": 1}, headers=register(client))
    assert response.status_code == 201, response.text
    assert response.json()["description"] is None


@pytest.mark.parametrize(
    "name",
    ["  padded  ", "café ☕", "x" * 100, "line\nbreak"],
    ids=["spaces", "unicode", "max", "newline"],
)
def test_name_is_kept_exactly_as_sent(sql_client: TestClient, name: str) -> None:
    created = create(sql_client, register(sql_client), name=name)
    assert created["name"] == name
    assert sql_client.get(f"/items/{created['id']}").json()["name"] == name


@pytest.mark.parametrize(
    ("sent", "returned"),
    [
        ("12.5", "12.50"),
        (12.5, "12.50"),
        (0, "0.00"),
        ("0.1", "0.10"),
        (0.1, "0.10"),
        ("9999999999.99", "9999999999.99"),
        ("1E+2", "100.00"),
    ],
)
def test_price_is_exact_and_sent_as_a_string(
    sql_client: TestClient, sent: Any, returned: str
) -> None:
    created = create(sql_client, register(sql_client), price=sent)
    assert created["price"] == returned
    assert sql_client.get(f"/items/{created['id']}").json()["price"] == returned


def test_missing_item_is_404(client: TestClient) -> None:
    response = client.get("/items/999")
    assert response.status_code == 404
    assert response.json() == {"detail": "Item 999 not found"}


def test_duplicate_name_is_409_and_keeps_the_first(client: TestClient) -> None:
    first = create(client, register(client))
    # Names are unique across owners.
    response = client.post(
        "/items", json={**WIDGET, "price": "9.99"}, headers=register(client, "b@example.com")
    )
    assert response.status_code == 409
    assert response.json() == {"detail": "An item with this name already exists"}
    assert listed(client) == [first]


# Bodies every adapter must refuse with 422, storing nothing. Raw bytes, because
# json.dumps cannot write 1e400 or NaN the way a careless client does.
INVALID_BODIES = {
    "huge-price-number": b'{"name": "huge", "price": 1e400}',
    "nan-number": b'{"name": "nan", "price": NaN}',
    "infinity-number": b'{"name": "inf", "price": Infinity}',
    "nan-text": b'{"name": "nan", "price": "NaN"}',
    "infinity-text": b'{"name": "inf", "price": "-Infinity"}',
    "negative-price": b'{"name": "neg", "price": -1}',
    "too-many-digits": b'{"name": "big", "price": "10000000000.00"}',
    "too-many-places": b'{"name": "fine", "price": "1.005"}',
    "text-price": b'{"name": "word", "price": "cheap"}',
    "bool-price": b'{"name": "bool", "price": true}',
    "no-name": b'{"price": 1}',
    "no-price": b'{"name": "free"}',
    "empty-name": b'{"name": "", "price": 1}',
    "long-name": json.dumps({"name": "x" * 101, "price": 1}).encode(),
    "nul-in-name": b'{"name": "a\\u0000b", "price": 1}',
    "nul-in-description": b'{"name": "a", "description": "\\u0000", "price": 1}',
    "long-description": json.dumps({"name": "a", "description": "d" * 1001, "price": 1}).encode(),
    "lone-surrogate": b'{"name": "\\ud800", "price": 1}',
    "malformed-json": b'{"name": "broken", "price": ',
    "not-an-object": b"[1, 2, 3]",
    "empty-body": b"",
}


# PATCH validates each field sent with the same types as POST: a few of the bodies show it
# for each field (the ones that leave out a required field are valid partial updates).
PATCH_CASES = [
    "huge-price-number",
    "too-many-places",
    "bool-price",
    "empty-name",
    "nul-in-name",
    "long-description",
    "malformed-json",
    "not-an-object",
]
BODY_CASES = [
    *(pytest.param("POST", body, id=f"POST-{name}") for name, body in INVALID_BODIES.items()),
    *(pytest.param("PATCH", INVALID_BODIES[name], id=f"PATCH-{name}") for name in PATCH_CASES),
]


@pytest.mark.parametrize(("method", "body"), BODY_CASES)
def test_invalid_body_is_422_and_stores_nothing(
    sql_client: TestClient, method: str, body: bytes
) -> None:
    owner = register(sql_client)
    kept = create(sql_client, owner, name="kept")
    url = "/items" if method == "POST" else f"/items/{kept['id']}"
    headers = {**owner, "content-type": "application/json"}
    response = sql_client.request(method, url, content=body, headers=headers)
    assert response.status_code == 422, response.text
    errors = response.json()["detail"]
    assert errors
    # Only these keys: the rejected input is never echoed back.
    assert all(set(error) == {"type", "loc", "msg"} for error in errors)
    assert listed(sql_client) == [kept]


@pytest.mark.parametrize(
    ("content", "content_type", "status"),
    [
        (b"name=form&price=1", "application/x-www-form-urlencoded", 422),
        (b'{"name": "plain", "price": 1}', "text/plain", 422),
        (b'{"name": "\xff\xfe", "price": 1}', "application/json", 400),
    ],
    ids=["form", "text", "invalid-utf8"],
)
def test_body_that_is_not_json_is_refused(
    sql_client: TestClient, content: bytes, content_type: str, status: int
) -> None:
    headers = {**register(sql_client), "content-type": content_type}
    response = sql_client.post("/items", content=content, headers=headers)
    assert response.status_code == status
    assert listed(sql_client) == []


def test_huge_price_cannot_break_the_list(client: TestClient) -> None:
    """A price of 1e400 once became infinity, was stored, and every later list answered 500."""
    owner = register(client)
    kept = create(client, owner)
    response = client.post(
        "/items",
        content=b'{"name": "huge", "price": 1e400}',
        headers={**owner, "content-type": "application/json"},
    )
    assert response.status_code == 422
    assert listed(client) == [kept]


@pytest.mark.parametrize(
    "url",
    [
        "/items/abc",
        "/items/0",
        "/items/2147483648",
        "/items/99999999999999999999999",
        "/items?limit=0",
        "/items?limit=101",
        "/items?offset=-1",
        "/items?offset=2147483648",
        "/items?offset=1e400",
    ],
)
def test_invalid_path_or_query_is_422(sql_client: TestClient, url: str) -> None:
    response = sql_client.get(url)
    assert response.status_code == 422
    assert all(set(error) == {"type", "loc", "msg"} for error in response.json()["detail"])


def test_largest_id_and_offset_are_accepted(sql_client: TestClient) -> None:
    owner = register(sql_client)
    assert sql_client.get("/items/2147483647").status_code == 404
    assert sql_client.delete("/items/2147483647", headers=owner).status_code == 404
    assert listed(sql_client, offset=2147483647) == []


# Every route that needs a token, as (method, url, JSON body).
PROTECTED_ROUTES = [
    ("GET", "/users/me", None),
    ("POST", "/items", WIDGET),
    ("PATCH", "/items/1", {"price": "1.00"}),
    ("DELETE", "/items/1", None),
]


@pytest.mark.parametrize(("method", "path", "body"), PROTECTED_ROUTES)
@pytest.mark.parametrize("authorization", [None, "", "   "], ids=["absent", "empty", "blank"])
def test_protected_routes_without_a_token_are_401(
    sql_client: TestClient, method: str, path: str, body: Any, authorization: str | None
) -> None:
    owner = register(sql_client)
    kept = create(sql_client, owner, name="kept")
    headers = {} if authorization is None else {"Authorization": authorization}
    response = sql_client.request(method, path, json=body, headers=headers)
    assert (response.status_code, response.json()) == (401, {"detail": "Not authenticated"})
    assert response.headers["www-authenticate"] == "Bearer"
    assert listed(sql_client) == [kept]


@pytest.fixture
def two_owners(client: TestClient) -> tuple[Headers, Headers, dict[str, Any]]:
    """Ada, who owns an item, and Bob, who does not."""
    ada = register(client, "ada@example.com")
    bob = register(client, "bob@example.com")
    return ada, bob, create(client, ada)


@pytest.mark.parametrize(("method", "body"), [("PATCH", {"name": "taken over"}), ("DELETE", None)])
def test_another_owners_item_is_404_and_stays_as_it_was(
    client: TestClient, two_owners: tuple[Headers, Headers, dict[str, Any]], method: str, body: Any
) -> None:
    ada, bob, item = two_owners
    url = f"/items/{item['id']}"
    response = client.request(method, url, json=body, headers=bob)
    # The same answer as for an item that does not exist: nothing is revealed.
    assert (response.status_code, response.json()) == (
        404,
        {"detail": f"Item {item['id']} not found"},
    )
    assert client.get(url).json() == item
    assert client.request(method, url, json=body, headers=ada).status_code in (200, 204)


# Partial bodies and the item they leave, starting from WIDGET.
PATCHES: dict[str, tuple[dict[str, Any], dict[str, Any]]] = {
    "nothing": ({}, WIDGET),
    "name": ({"name": "gizmo"}, {**WIDGET, "name": "gizmo"}),
    "own-name": ({"name": "widget"}, WIDGET),
    "price-exact": ({"price": "0.10"}, {**WIDGET, "price": "0.10"}),
    "price-float": ({"price": 0.1}, {**WIDGET, "price": "0.10"}),
    "price-largest": ({"price": "9999999999.99"}, {**WIDGET, "price": "9999999999.99"}),
    "clear-description": ({"description": None}, {**WIDGET, "description": None}),
    "all": (
        {"name": "gizmo", "description": "new", "price": "3"},
        {"name": "gizmo", "description": "new", "price": "3.00"},
    ),
}


@pytest.mark.parametrize(("patch", "expected"), PATCHES.values(), ids=PATCHES.keys())
def test_patch_changes_only_what_is_sent(
    client: TestClient, patch: dict[str, Any], expected: dict[str, Any]
) -> None:
    owner = register(client)
    item = create(client, owner)
    response = client.patch(f"/items/{item['id']}", json=patch, headers=owner)
    assert response.status_code == 200, response.text
    assert response.json() == {**expected, "id": item["id"], "owner_id": item["owner_id"]}
    assert client.get(f"/items/{item['id']}").json() == response.json()


@pytest.mark.parametrize(
    ("patch", "status"),
    [
        ({"name": None}, 422),
        ({"price": None}, 422),
        ({"name": ""}, 422),
        ({"price": "0.005"}, 422),
        ({"name": "gadget"}, 409),
    ],
    ids=["null-name", "null-price", "empty-name", "price-places", "name-taken"],
)
def test_refused_patch_changes_nothing(
    client: TestClient, patch: dict[str, Any], status: int
) -> None:
    owner = register(client)
    item = create(client, owner)
    create(client, owner, name="gadget")
    response = client.patch(f"/items/{item['id']}", json=patch, headers=owner)
    assert response.status_code == status, response.text
    if status == 409:
        assert response.json() == {"detail": "An item with this name already exists"}
    assert client.get(f"/items/{item['id']}").json() == item


# Every route that reaches the storage, as (method, url, form or JSON body).
STORAGE_ROUTES: list[tuple[str, str, Any]] = [
    ("GET", "/health/ready", None),
    ("POST", "/users", {"email": "ada@example.com", "password": "correct-horse-battery"}),
    ("POST", "/auth/token", "username=ada@example.com&password=correct-horse-battery"),
    ("GET", "/users/me", None),
    ("POST", "/items", WIDGET),
    ("GET", "/items", None),
    ("GET", "/items/1", None),
    ("PATCH", "/items/1", {"price": "1.00"}),
    ("DELETE", "/items/1", None),
]


@pytest.mark.parametrize("kind", ["sqlite-missing-directory", "postgresql-refused"])
def test_unreachable_database_is_503_on_every_storage_route(
    tmp_path: Path, kind: str, caplog: pytest.LogCaptureFixture
) -> None:
    url = unreachable_databases(tmp_path)[kind]
    # A well-signed token: the lookup of its user is what meets the outage.
    token = JwtTokenService(SECRET_KEY, lifetime_minutes=5).create(1)
    headers = {"Authorization": f"Bearer {token}"}
    with TestClient(build_app(make_settings(database_url=url, auto_migrate=False))) as client:
        for method, path, body in STORAGE_ROUTES:
            caplog.clear()
            if isinstance(body, str):
                form = {**headers, "content-type": "application/x-www-form-urlencoded"}
                response = client.request(method, path, content=body, headers=form)
            else:
                response = client.request(method, path, json=body, headers=headers)
            assert (response.status_code, response.content) == (
                503,
                b'{"detail":"Database unavailable"}',
            ), path
            # One line per request, naming the error's class; no traceback, no URL.
            [record] = [r for r in caplog.records if r.levelno >= logging.WARNING]
            assert record.levelno == logging.WARNING
            assert record.exc_info is None
            assert "OperationalError" in record.getMessage()
            assert "s3cret" not in record.getMessage()
        assert client.get("/health").json() == {"status": "ok"}
