"""Bad requests get a 4xx that encodes as JSON, and store nothing.

Each case here once went wrong in a FastAPI service like this one: a price of 1e400 came
in as an infinite float, was stored, and every later GET /items failed to encode it; the
default 422 handler echoes the rejected input, which for NaN or infinity cannot be
encoded either, so the client saw a 500 instead of a 422.
"""

import json
from collections.abc import Iterator
from typing import Any

import pytest
from fastapi.testclient import TestClient

from tests.conftest import PASSWORD, log_in, make_app, make_settings

GOOD = {"name": "widget", "price": "1.00"}
JSON = {"content-type": "application/json"}

BAD_BODIES = {
    "huge price": b'{"name": "huge", "price": 1e400}',
    "huge negative price": b'{"name": "huge", "price": -1e400}',
    "NaN price": b'{"name": "nan", "price": NaN}',
    "Infinity price": b'{"name": "inf", "price": Infinity}',
    "NaN price as text": b'{"name": "nan", "price": "NaN"}',
    "Infinity price as text": b'{"name": "inf", "price": "Infinity"}',
    "sNaN price as text": b'{"name": "nan", "price": "sNaN"}',
    "negative price": b'{"name": "neg", "price": -0.01}',
    "too many digits": b'{"name": "big", "price": 12345678901.5}',
    "too many places": b'{"name": "fine", "price": "1.005"}',
    "price as words": b'{"name": "words", "price": "cheap"}',
    "price as a list": b'{"name": "list", "price": [1]}',
    "no price": b'{"name": "free"}',
    "no name": b'{"price": 1}',
    "empty name": b'{"name": "", "price": 1}',
    "long name": json.dumps({"name": "x" * 101, "price": 1}).encode(),
    "NUL in name": b'{"name": "a\\u0000b", "price": 1}',
    "lone surrogate in name": b'{"name": "\\ud800", "price": 1}',
    "long description": json.dumps({"name": "d", "description": "x" * 1001, "price": 1}).encode(),
    "NUL in description": b'{"name": "d", "description": "\\u0000", "price": 1}',
    "name as number": b'{"name": 5, "price": 1}',
    "malformed JSON": b'{"name": "widget", "price": ',
    "a list": b'[{"name": "widget", "price": 1}]',
    "empty body": b"",
}


BAD_SIGN_UPS = {
    "email as a number": b'{"email": 5, "password": "correct-horse"}',
    "email without a domain": b'{"email": "ada", "password": "correct-horse"}',
    "NUL in email": b'{"email": "a\\u0000@example.com", "password": "correct-horse"}',
    "lone surrogate in password": b'{"email": "a@example.com", "password": "\\ud800xxxxxxxx"}',
    "password as a list": b'{"email": "a@example.com", "password": ["correct-horse"]}',
    "huge number as password": b'{"email": "a@example.com", "password": 1e400}',
    "malformed JSON": b'{"email": "a@example.com", ',
    "empty body": b"",
}


def listing(client: TestClient) -> list[object]:
    response = client.get("/items")
    assert response.status_code == 200
    items: list[object] = response.json()["items"]
    return items


@pytest.fixture
def headers(client: TestClient) -> dict[str, str]:
    return {**log_in(client, "owner@example.com"), **JSON}


@pytest.fixture(scope="module")
def shared_headers(shared_auth: dict[str, str]) -> dict[str, str]:
    return {**shared_auth, **JSON}


def assert_encodable_422(status: int, body: Any) -> None:
    assert status == 422, body
    errors = body["detail"]
    assert errors
    # Where and why, never the rejected input itself.
    assert all(set(error) == {"type", "loc", "msg"} for error in errors), errors


@pytest.mark.parametrize("body", BAD_BODIES.values(), ids=BAD_BODIES.keys())
def test_bad_body_is_422_with_an_encodable_detail(
    shared_client: TestClient, shared_headers: dict[str, str], body: bytes
) -> None:
    response = shared_client.post("/items", content=body, headers=shared_headers)
    assert_encodable_422(response.status_code, response.json())
    assert listing(shared_client) == []


@pytest.mark.parametrize("body", BAD_SIGN_UPS.values(), ids=BAD_SIGN_UPS.keys())
def test_bad_sign_up_is_422_with_an_encodable_detail(
    shared_client: TestClient, body: bytes
) -> None:
    response = shared_client.post("/users", content=body, headers=JSON)
    assert_encodable_422(response.status_code, response.json())
    login = {"username": "a@example.com", "password": "correct-horse"}
    assert shared_client.post("/auth/token", data=login).status_code == 401


def test_a_body_that_is_not_utf8_is_400(client: TestClient, headers: dict[str, str]) -> None:
    body = b'{"name": "\xff\xfe", "price": 1}'
    for method, path in (("POST", "/items"), ("POST", "/users")):
        response = client.request(method, path, content=body, headers=headers)
        assert response.status_code == 400
        assert response.json() == {"detail": "There was an error parsing the body"}
        # Found by the fuzz test: the answer must be one the schema documents.
        paths = client.get("/openapi.json").json()["paths"]
        assert "400" in paths[path][method.lower()]["responses"]
    assert listing(client) == []


def test_wrong_content_type_is_rejected(client: TestClient, headers: dict[str, str]) -> None:
    body = json.dumps(GOOD).encode()
    for content_type in ("text/plain", "application/x-www-form-urlencoded"):
        wrong = {**headers, "content-type": content_type}
        response = client.post("/items", content=body, headers=wrong)
        assert response.status_code == 422, (content_type, response.text)
    assert listing(client) == []


def test_login_takes_a_form_not_json(client: TestClient) -> None:
    client.post("/users", json={"email": "ada@example.com", "password": PASSWORD})
    body = {"username": "ada@example.com", "password": PASSWORD}
    assert client.post("/auth/token", json=body).status_code == 422


@pytest.mark.parametrize(
    "url",
    [
        "/items?limit=0",
        "/items?limit=101",
        "/items?offset=-1",
        "/items?offset=2147483648",
        "/items?offset=1e400",
        "/items?limit=NaN",
        "/items/0",
        "/items/2147483648",
        "/items/99999999999999999999999",
        "/items/abc",
        "/items/1.5",
    ],
)
def test_bad_path_or_query_is_422(
    shared_client: TestClient, shared_headers: dict[str, str], url: str
) -> None:
    for method in ("GET", "PATCH", "DELETE") if url.startswith("/items/") else ("GET",):
        response = shared_client.request(method, url, headers=shared_headers, json={})
        assert response.status_code == 422, (method, url, response.text)
        assert all(set(error) == {"type", "loc", "msg"} for error in response.json()["detail"])


def test_largest_offset_and_id_are_accepted(client: TestClient) -> None:
    assert client.get("/items?offset=2147483647").json()["items"] == []
    assert client.get("/items/2147483647").status_code == 404


def test_stored_items_survive_a_run_of_bad_requests(
    client: TestClient, headers: dict[str, str]
) -> None:
    created = client.post("/items", json=GOOD, headers=headers).json()
    for body in BAD_BODIES.values():
        client.post("/items", content=body, headers=headers)
    assert listing(client) == [created]


@pytest.mark.parametrize(
    ("size", "chunked", "status"),
    [
        (100, False, 422),
        (101, False, 413),
        (100, True, 422),
        (101, True, 413),
        (10_000_000, True, 413),
    ],
)
def test_a_body_over_the_limit_is_413_however_it_is_sent(
    database_url: str, size: int, chunked: bool, status: int
) -> None:
    body = b"x" * size
    content: bytes | Iterator[bytes] = body
    if chunked:  # no Content-Length: the limit is found while the body arrives
        content = (body[start : start + 7] for start in range(0, size, 7))
    app = make_app(make_settings(database_url, max_body_bytes=100))
    with TestClient(app) as client:
        headers = {**log_in(client, "a@b.co"), **JSON}
        response = client.post("/items", content=content, headers=headers)
        assert response.status_code == status
        if status == 413:
            assert response.content == b'{"detail":"Request body too large"}'
        assert listing(client) == []
