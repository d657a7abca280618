"""The HTTP adapter end to end, on each outbound adapter (see conftest.py)."""

import pytest

WIDGET = {"name": "widget", "description": "a small part", "price": 2.5}


def create(client, **fields):
    response = client.post("/items", json={**WIDGET, **fields})
    assert response.status_code == 201, response.text
    return response.json()


def test_health(client):
    response = client.get("/health")
    assert response.status_code == 200
    assert response.json() == {"status": "ok"}


def test_openapi_title_comes_from_settings(client):
    response = client.get("/openapi.json")
    assert response.status_code == 200
    assert response.json()["info"]["title"] == "Test API"


def test_create_get_list_delete(client):
    created = create(client)
    assert created["name"] == "widget"
    assert created["description"] == "a small part"
    assert created["price"] == 2.5
    item_url = f"/items/{created['id']}"

    assert client.get(item_url).json() == created
    second = create(client, name="gadget", description=None)
    assert second["description"] is None
    assert [item["name"] for item in client.get("/items").json()] == ["widget", "gadget"]
    assert client.get("/items", params={"offset": 1, "limit": 1}).json() == [second]

    assert client.delete(item_url).status_code == 204
    assert client.get(item_url).status_code == 404
    assert client.delete(item_url).status_code == 404
    assert client.get("/items").json() == [second]


def test_description_may_be_left_out(client):
    response = client.post("/items", json={"name": "bolt", "price": 0.1})
    assert response.status_code == 201, response.text
    assert response.json()["description"] is None


def test_missing_item_is_404(client):
    response = client.get("/items/999")
    assert response.status_code == 404
    assert "999" in response.json()["detail"]


def test_duplicate_name_is_409(client):
    create(client)
    response = client.post("/items", json=WIDGET)
    assert response.status_code == 409
    assert len(client.get("/items").json()) == 1


@pytest.mark.parametrize(
    "body",
    [
        {"price": 1.0},
        {"name": "", "price": 1.0},
        {"name": "x" * 101, "price": 1.0},
        {"name": "widget"},
        {"name": "widget", "price": -1},
        {"name": "widget", "price": "cheap"},
    ],
    ids=["no-name", "empty-name", "long-name", "no-price", "negative-price", "text-price"],
)
def test_invalid_body_is_422(client, body):
    response = client.post("/items", json=body)
    assert response.status_code == 422
    assert client.get("/items").json() == []


@pytest.mark.parametrize(
    "url", ["/items/abc", "/items?limit=0", "/items?limit=1001", "/items?offset=-1"]
)
def test_invalid_path_or_query_is_422(client, url):
    assert client.get(url).status_code == 422
