"""The items API over HTTP, on the test database."""

import json
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import create_engine, text

from app.main import create_app
from tests.conftest import IsolatedSettings

WIDGET = {"name": "widget", "description": "a small part", "price": "2.50"}


def create(client: TestClient, **fields: Any) -> dict[str, Any]:
    response = client.post("/items", json={**WIDGET, **fields})
    assert response.status_code == 201, response.text
    body: dict[str, Any] = response.json()
    return body


def test_create_get_list_delete(client: TestClient) -> None:
    created = create(client)
    assert created == {"id": created["id"], **WIDGET}
    item_url = f"/items/{created['id']}"
    assert client.get(item_url).json() == created

    second = create(client, name="gadget", description=None)
    assert [item["name"] for item in client.get("/items").json()] == ["widget", "gadget"]
    assert client.get("/items", params={"offset": 1, "limit": 1}).json() == [second]

    response = client.delete(item_url)
    assert (response.status_code, response.content) == (204, b"")
    assert client.get(item_url).status_code == 404
    assert client.delete(item_url).status_code == 404
    assert client.get("/items").json() == [second]


def test_description_may_be_left_out(client: TestClient) -> None:
    response = client.post("/items", json={"name": "bolt", "price": 1})
    assert response.status_code == 201, response.text
    assert response.json()["description"] is None


def test_name_is_kept_exactly_as_sent(client: TestClient) -> None:
    names = ["  padded  ", "Widget", "widget", "ünïcødé ☃", "x" * 100]
    for name in names:
        create(client, name=name)
    assert [item["name"] for item in client.get("/items").json()] == names


def test_duplicate_name_is_409_and_stores_nothing(client: TestClient) -> None:
    create(client)
    response = client.post("/items", json={**WIDGET, "price": "9.99"})
    assert response.status_code == 409
    assert response.json() == {"detail": "An item with this name already exists"}
    assert [item["price"] for item in client.get("/items").json()] == ["2.50"]


def test_concurrent_creates_of_one_name_store_one_item(client: TestClient) -> None:
    # The unique constraint decides, not a look-up before the insert that another request can race.
    def post(_: int) -> int:
        return client.post("/items", json=WIDGET).status_code

    with ThreadPoolExecutor(max_workers=8) as pool:
        statuses = sorted(pool.map(post, range(8)))
    assert statuses == [201] + [409] * 7
    assert len(client.get("/items").json()) == 1


def test_missing_item_is_404(client: TestClient) -> None:
    response = client.get("/items/999")
    assert response.status_code == 404
    assert response.json() == {"detail": "Item 999 not found"}


@pytest.mark.parametrize(
    ("sent", "answered"),
    [
        ("2.5", "2.50"),
        (0, "0.00"),
        (0.1, "0.10"),
        ("1.500", "1.50"),
        ("1E+2", "100.00"),
        ("-0", "0.00"),
        ("0e+999999999", "0.00"),
        ("9999999999.99", "9999999999.99"),
    ],
)
def test_price_is_exact_and_answered_as_a_string(
    client: TestClient, sent: object, answered: str
) -> None:
    created = create(client, price=sent)
    assert created["price"] == answered
    assert client.get(f"/items/{created['id']}").json()["price"] == answered


def test_price_is_stored_as_integer_cents(client: TestClient, database_url: str) -> None:
    create(client, price=0.1)
    engine = create_engine(database_url)
    try:
        with engine.connect() as connection:
            stored = connection.execute(text("SELECT price_cents FROM items")).scalar_one()
    finally:
        engine.dispose()
    assert (type(stored), stored) == (int, 10)


# Raw request bodies: JSON allows numbers Python's floats cannot hold, and NaN as text.
BAD_BODIES = {
    "price 1e400": '{"name": "huge", "price": 1e400}',
    "price -1e400": '{"name": "huge", "price": -1e400}',
    "price NaN": '{"name": "nan", "price": NaN}',
    "price Infinity": '{"name": "inf", "price": Infinity}',
    "price 'NaN' string": '{"name": "nan", "price": "NaN"}',
    "negative price": '{"name": "neg", "price": -0.01}',
    "three decimal places": '{"name": "mils", "price": 1.005}',
    "eleven whole digits": '{"name": "big", "price": 12345678901}',
    "tiny price past the place limit": '{"name": "tiny", "price": "1e-999999999"}',
    "price true": '{"name": "bool", "price": true}',
    "price missing": '{"name": "widget"}',
    "name missing": '{"price": 1}',
    "empty name": '{"name": "", "price": 1}',
    "name of 101 characters": '{"name": "' + "x" * 101 + '", "price": 1}',
    "NUL in name": '{"name": "a\\u0000b", "price": 1}',
    "lone surrogate in name": '{"name": "\\ud800", "price": 1}',
    "NUL in description": '{"name": "a", "description": "\\u0000", "price": 1}',
    "description of 1001 characters": '{"name": "a", "description": "'
    + "d" * 1001
    + '", "price": 1}',
    "unknown field": '{"name": "a", "price": 1, "colour": "red"}',
    "lone surrogate as a field name": '{"name": "a", "price": 1, "\\udc80": 1}',
    "malformed JSON": '{"name": "a", "price": ',
    "not an object": "[1, 2]",
}


@pytest.mark.parametrize("body", BAD_BODIES.values(), ids=BAD_BODIES.keys())
def test_bad_body_is_422_and_stores_nothing(client: TestClient, body: str) -> None:
    response = client.post("/items", content=body, headers={"content-type": "application/json"})
    assert response.status_code == 422, response.text
    for error in response.json()["detail"]:
        assert sorted(error) == ["loc", "msg", "type"]
    assert client.get("/items").json() == []


def test_body_that_is_not_utf8_is_a_documented_400(client: TestClient) -> None:
    # FastAPI answers 400 itself when it cannot decode the body; the schema must say so.
    response = client.post(
        "/items",
        content=b'{"name": "\xff", "price": 1}',
        headers={"content-type": "application/json"},
    )
    assert response.status_code == 400
    assert set(response.json()) == {"detail"}
    documented = client.get("/openapi.json").json()["paths"]["/items"]["post"]["responses"]
    assert "400" in documented
    assert client.get("/items").json() == []


def test_body_of_another_content_type_is_422(client: TestClient) -> None:
    response = client.post(
        "/items", content="name=a&price=1", headers={"content-type": "text/plain"}
    )
    assert response.status_code == 422
    assert client.get("/items").json() == []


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
        "/items?offset=99999999999999999999999",
    ],
)
def test_bad_path_or_query_is_422(client: TestClient, url: str) -> None:
    assert client.get(url).status_code == 422


LIMIT = 64


def chunks(body: bytes) -> Iterator[bytes]:
    """The body in pieces of 10 bytes, sent without a Content-Length (chunked)."""
    for start in range(0, len(body), 10):
        yield body[start : start + 10]


def item_of_size(size: int) -> bytes:
    """A valid item whose JSON is exactly `size` bytes long."""
    empty = len(json.dumps({"name": "", "price": "1.00"}))
    return json.dumps({"name": "n" * (size - empty), "price": "1.00"}).encode()


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
@pytest.mark.parametrize(("size", "status"), [(LIMIT, 201), (LIMIT + 1, 413)])
def test_body_over_the_limit_is_413_and_stores_nothing(
    database_url: str, chunked: bool, size: int, status: int
) -> None:
    settings = IsolatedSettings(database_url=database_url, max_body_bytes=LIMIT)
    body = item_of_size(size)
    with TestClient(create_app(settings)) as client:
        response = client.post(
            "/items",
            content=chunks(body) if chunked else body,
            headers={"content-type": "application/json"},
        )
        assert response.status_code == status, response.text
        if status == 413:
            assert response.json() == {"detail": "Request body too large"}
        assert len(client.get("/items").json()) == (status == 201)
