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

from app.adapters.outbound.sql.database import create_database_engine
from app.adapters.outbound.sql.tables import ItemRow
from app.main import create_app
from tests.conftest import make_settings, unreachable_databases

WIDGET = {"name": "widget", "description": "a small part", "price": "2.50"}


def create(client: TestClient, **fields: Any) -> dict[str, Any]:
    response = client.post("/items", json={**WIDGET, **fields})
    assert response.status_code == 201, response.text
    body: dict[str, Any] = response.json()
    return body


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
    created = create(client)
    assert created == {**WIDGET, "id": created["id"]}
    item_url = f"/items/{created['id']}"
    assert client.get(item_url).json() == created

    second = create(client, name="gadget", description=None)
    assert second["id"] > created["id"]
    assert [item["name"] for item in client.get("/items").json()] == ["widget", "gadget"]
    assert client.get("/items", params={"offset": 1, "limit": 1}).json() == [second]
    assert client.get("/items", params={"offset": 2}).json() == []

    assert client.delete(item_url).status_code == 204
    assert client.get(item_url).status_code == 404
    assert client.delete(item_url).status_code == 404
    assert client.get("/items").json() == [second]


def test_list_pages_default_to_fifty(sql_client: TestClient, database_url: str) -> None:
    engine = create_database_engine(database_url)
    with Session(engine) as session:
        session.add_all(ItemRow(name=f"item {n}", price_cents=n) for n in range(51))
        session.commit()
    engine.dispose()
    assert len(sql_client.get("/items").json()) == 50
    assert len(sql_client.get("/items", params={"limit": 100}).json()) == 51


def test_description_may_be_left_out(client: TestClient) -> None:
    response = client.post("/items", json={"name": "bolt", "price": 1})
    assert response.status_code == 201, response.text
    assert response.json()["description"] is None


@pytest.mark.parametrize(
    "name",
    ["  padded  ", "café ☕", "x" * 100, "line\nbreak"],
    ids=["spaces", "unicode", "max", "newline"],
)
def test_name_is_kept_exactly_as_sent(sql_client: TestClient, name: str) -> None:
    created = create(sql_client, name=name)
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
    created = create(sql_client, price=sent)
    assert created["price"] == returned
    assert sql_client.get(f"/items/{created['id']}").json()["price"] == returned


def test_missing_item_is_404(client: TestClient) -> None:
    response = client.get("/items/999")
    assert response.status_code == 404
    assert response.json() == {"detail": "Item 999 not found"}


def test_duplicate_name_is_409_and_keeps_the_first(client: TestClient) -> None:
    first = create(client)
    response = client.post("/items", json={**WIDGET, "price": "9.99"})
    assert response.status_code == 409
    assert set(response.json()) == {"detail"}
    assert client.get("/items").json() == [first]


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


@pytest.mark.parametrize("body", INVALID_BODIES.values(), ids=INVALID_BODIES.keys())
def test_invalid_body_is_422_and_stores_nothing(sql_client: TestClient, body: bytes) -> None:
    response = sql_client.post("/items", content=body, headers={"content-type": "application/json"})
    assert response.status_code == 422, response.text
    errors = response.json()["detail"]
    assert errors
    # Only these keys: the rejected input is never echoed back.
    assert all(set(error) == {"type", "loc", "msg"} for error in errors)
    assert sql_client.get("/items").json() == []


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
    response = sql_client.post("/items", content=content, headers={"content-type": content_type})
    assert response.status_code == status
    assert sql_client.get("/items").json() == []


def test_huge_price_cannot_break_the_list(client: TestClient) -> None:
    """A price of 1e400 once became infinity, was stored, and every later list answered 500."""
    kept = create(client)
    response = client.post(
        "/items",
        content=b'{"name": "huge", "price": 1e400}',
        headers={"content-type": "application/json"},
    )
    assert response.status_code == 422
    listed = client.get("/items")
    assert listed.status_code == 200
    assert listed.json() == [kept]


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
    assert sql_client.get("/items/2147483647").status_code == 404
    assert sql_client.delete("/items/2147483647").status_code == 404
    assert sql_client.get("/items", params={"offset": 2147483647}).json() == []


# Every route that reaches the storage, as (method, url, JSON body).
STORAGE_ROUTES = [
    ("GET", "/health/ready", None),
    ("POST", "/items", WIDGET),
    ("GET", "/items", None),
    ("GET", "/items/1", None),
    ("DELETE", "/items/1", None),
]


@pytest.mark.parametrize("kind", ["sqlite-missing-directory", "postgresql-refused"])
def test_unreachable_database_is_503_on_every_storage_route(
    tmp_path: Path, kind: str, caplog: pytest.LogCaptureFixture
) -> None:
    url = unreachable_databases(tmp_path)[kind]
    with TestClient(create_app(make_settings(database_url=url, auto_migrate=False))) as client:
        for method, path, body in STORAGE_ROUTES:
            caplog.clear()
            response = client.request(method, path, json=body)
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
