"""The items API over HTTP, on the test database."""

import json
import uuid
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import text

from app.core.db import create_db_engine
from tests.conftest import IsolatedSettings, log_in, make_app, sign_up

WIDGET = {"name": "widget", "description": "a small part", "price": "2.50"}
NAME_TAKEN = {"detail": "An item with this name already exists"}


def create(client: TestClient, headers: dict[str, str], **fields: Any) -> dict[str, Any]:
    response = client.post("/items", json={**WIDGET, **fields}, headers=headers)
    assert response.status_code == 201, response.text
    body: dict[str, Any] = response.json()
    return body


def listed(client: TestClient) -> list[dict[str, Any]]:
    items: list[dict[str, Any]] = client.get("/items").json()["items"]
    return items


@pytest.fixture
def widget(client: TestClient, ada: dict[str, str]) -> dict[str, Any]:
    """ada's item, WIDGET."""
    return create(client, ada)


def test_create_get_list_delete(client: TestClient, ada: dict[str, str]) -> None:
    owner_id = client.get("/users/me", headers=ada).json()["id"]
    created = create(client, ada)
    assert created == {"id": created["id"], **WIDGET, "owner_id": owner_id}
    item_url = f"/items/{created['id']}"
    assert client.get(item_url).json() == created

    second = create(client, ada, name="gadget", description=None)
    assert client.get("/items").json() == {
        "items": [created, second],
        "total": 2,
        "offset": 0,
        "limit": 50,
    }
    page = client.get("/items", params={"offset": 1, "limit": 1}).json()
    assert page == {"items": [second], "total": 2, "offset": 1, "limit": 1}

    response = client.delete(item_url, headers=ada)
    assert (response.status_code, response.content) == (204, b"")
    assert client.get(item_url).status_code == 404
    assert client.delete(item_url, headers=ada).status_code == 404
    assert listed(client) == [second]


def test_description_may_be_left_out(client: TestClient, ada: dict[str, str]) -> None:
    response = client.post("/items", json={"name": "bolt", "price": 1}, headers=ada)
    assert response.status_code == 201, response.text
    assert response.json()["description"] is None


def test_name_is_kept_exactly_as_sent(client: TestClient, ada: dict[str, str]) -> None:
    names = ["  padded  ", "Widget", "widget", "ünïcødé ☃", "x" * 100]
    for name in names:
        create(client, ada, name=name)
    assert [item["name"] for item in listed(client)] == names


def test_duplicate_name_is_409_and_stores_nothing(
    client: TestClient, ada: dict[str, str], bob: dict[str, str]
) -> None:
    create(client, ada)
    # Names are unique across owners: the catalogue is one list.
    for headers in (ada, bob):
        response = client.post("/items", json={**WIDGET, "price": "9.99"}, headers=headers)
        assert (response.status_code, response.json()) == (409, NAME_TAKEN)
    assert [item["price"] for item in listed(client)] == ["2.50"]


def test_concurrent_creates_of_one_name_store_one_item(
    client: TestClient, ada: dict[str, str]
) -> None:
    # The unique constraint decides, not a look-up before the insert that another request can race.
    def post(_: int) -> int:
        return client.post("/items", json=WIDGET, headers=ada).status_code

    with ThreadPoolExecutor(max_workers=8) as pool:
        statuses = sorted(pool.map(post, range(8)))
    assert statuses == [201] + [409] * 7
    assert len(listed(client)) == 1


@pytest.mark.parametrize(
    ("sent", "changed"),
    [
        ({"price": "0.10"}, {"price": "0.10"}),
        ({"price": "9999999999.99"}, {"price": "9999999999.99"}),
        ({"price": 7}, {"price": "7.00"}),
        ({"name": "gizmo"}, {"name": "gizmo"}),
        ({"name": "widget"}, {}),
        ({"description": None}, {"description": None}),
        ({"description": "a bigger one"}, {"description": "a bigger one"}),
        ({"name": "gizmo", "price": "1.5"}, {"name": "gizmo", "price": "1.50"}),
        ({}, {}),
    ],
    ids=[
        "price 0.10",
        "largest price",
        "integer price",
        "name",
        "the same name",
        "null description clears it",
        "description",
        "two fields",
        "nothing",
    ],
)
def test_patch_changes_only_the_fields_sent(
    client: TestClient,
    ada: dict[str, str],
    widget: dict[str, Any],
    sent: dict[str, Any],
    changed: dict[str, Any],
) -> None:
    response = client.patch(f"/items/{widget['id']}", json=sent, headers=ada)
    assert response.status_code == 200, response.text
    assert response.json() == {**widget, **changed}
    assert client.get(f"/items/{widget['id']}").json() == {**widget, **changed}


@pytest.mark.parametrize(
    "sent",
    [
        {"name": None},
        {"price": None},
        {"name": ""},
        {"name": "a\u0000b"},
        {"price": "1.005"},
        {"price": -1},
        {"price": "NaN"},
        {"description": "d" * 1001},
        {"owner_id": 2},
        {"id": 5},
    ],
    ids=lambda sent: json.dumps(sent)[:40],
)
def test_patch_validates_as_create_does(
    shared_client: TestClient, shared_ada: dict[str, str], sent: dict[str, Any]
) -> None:
    widget = create(shared_client, shared_ada, name=f"patched {uuid.uuid4().hex}")
    response = shared_client.patch(f"/items/{widget['id']}", json=sent, headers=shared_ada)
    assert response.status_code == 422, response.text
    assert shared_client.get(f"/items/{widget['id']}").json() == widget


def test_patch_to_a_taken_name_is_409(
    client: TestClient, ada: dict[str, str], widget: dict[str, Any]
) -> None:
    create(client, ada, name="gadget")
    response = client.patch(f"/items/{widget['id']}", json={"name": "gadget"}, headers=ada)
    assert (response.status_code, response.json()) == (409, NAME_TAKEN)
    assert client.get(f"/items/{widget['id']}").json() == widget


@pytest.mark.parametrize(
    ("method", "body"), [("PATCH", {"price": "0.01"}), ("PATCH", {}), ("DELETE", None)]
)
def test_only_the_owner_changes_an_item_others_get_404(
    client: TestClient,
    widget: dict[str, Any],
    bob: dict[str, str],
    method: str,
    body: dict[str, Any] | None,
) -> None:
    # Another user's item is answered as a missing one, word for word.
    for item_id in (widget["id"], 999):
        response = client.request(method, f"/items/{item_id}", json=body, headers=bob)
        assert (response.status_code, response.json()) == (
            404,
            {"detail": f"Item {item_id} not found"},
        )
    assert listed(client) == [widget]


def test_deleting_a_user_deletes_their_items(
    client: TestClient, widget: dict[str, Any], database_url: str
) -> None:
    # The app's own engine: on SQLite, foreign keys (the cascade) are per connection.
    engine = create_db_engine(database_url)
    try:
        with engine.begin() as connection:
            connection.execute(text("DELETE FROM users"))
    finally:
        engine.dispose()
    assert listed(client) == []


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
    client: TestClient, ada: dict[str, str], sent: object, answered: str
) -> None:
    created = create(client, ada, price=sent)
    assert created["price"] == answered
    assert client.get(f"/items/{created['id']}").json()["price"] == answered


def test_price_is_stored_as_integer_cents(
    client: TestClient, ada: dict[str, str], database_url: str
) -> None:
    create(client, ada, price=0.1)
    # The app's own engine: on SQLite, foreign keys (the cascade) are per connection.
    engine = create_db_engine(database_url)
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
def test_bad_body_is_422_and_stores_nothing(
    shared_client: TestClient, shared_ada: dict[str, str], body: str
) -> None:
    before = shared_client.get("/items").json()
    headers = {**shared_ada, "content-type": "application/json"}
    response = shared_client.post("/items", content=body, headers=headers)
    assert response.status_code == 422, response.text
    for error in response.json()["detail"]:
        assert sorted(error) == ["loc", "msg", "type"]
    assert shared_client.get("/items").json() == before


@pytest.mark.parametrize(
    ("path", "content_type", "body"),
    [
        ("/items", "application/json", b'{"name": "\xff", "price": 1}'),
        ("/users", "application/json", b'{"email": "\xff@example.com", "password": "12345678"}'),
    ],
)
def test_body_that_is_not_utf8_is_a_documented_400(
    client: TestClient, ada: dict[str, str], path: str, content_type: str, body: bytes
) -> None:
    # FastAPI answers 400 itself when it cannot decode the body; the schema must say so.
    response = client.post(path, content=body, headers={**ada, "content-type": content_type})
    assert response.status_code == 400
    assert set(response.json()) == {"detail"}
    documented = client.get("/openapi.json").json()["paths"][path]["post"]["responses"]
    assert "400" in documented
    assert listed(client) == []


def test_body_of_another_content_type_is_422(client: TestClient, ada: dict[str, str]) -> None:
    response = client.post(
        "/items", content="name=a&price=1", headers={**ada, "content-type": "text/plain"}
    )
    assert response.status_code == 422
    assert listed(client) == []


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
def test_bad_path_or_query_is_422(shared_client: TestClient, url: str) -> None:
    assert shared_client.get(url).status_code == 422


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
    with TestClient(make_app(settings)) as client:
        # Short enough to pass the limit itself.
        sign_up(client, "a@b.io", "12345678")
        response = client.post(
            "/items",
            content=chunks(body) if chunked else body,
            headers={**log_in(client, "a@b.io", "12345678"), "content-type": "application/json"},
        )
        assert response.status_code == status, response.text
        if status == 413:
            assert response.json() == {"detail": "Request body too large"}
        assert len(listed(client)) == (status == 201)
