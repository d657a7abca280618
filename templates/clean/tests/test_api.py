"""The HTTP API end to end, through the app's lifespan, on a fresh database."""

from typing import Any

from fastapi.testclient import TestClient

from tests.conftest import make_settings

WIDGET = {"name": "widget", "description": "a small part", "price": "2.50"}


def create(client: TestClient, **fields: Any) -> dict[str, Any]:
    response = client.post("/items", json={**WIDGET, **fields})
    assert response.status_code == 201, response.text
    body: dict[str, Any] = response.json()
    return body


def test_health_and_readiness(client: TestClient) -> None:
    assert client.get("/health").json() == {"status": "ok"}
    ready = client.get("/health/ready")
    assert ready.status_code == 200
    assert ready.json() == {"status": "ok"}


def test_create_get_list_delete(client: TestClient) -> None:
    created = create(client)
    assert created == {"id": created["id"], **WIDGET}
    item_url = f"/items/{created['id']}"
    assert client.get(item_url).json() == created

    second = create(client, name="gadget", description=None)
    assert client.get("/items").json() == [created, second]
    assert client.get("/items", params={"offset": 1, "limit": 1}).json() == [second]
    assert client.get("/items", params={"offset": 2}).json() == []

    deleted = client.delete(item_url)
    assert deleted.status_code == 204
    assert deleted.content == b""
    assert client.get("/items").json() == [second]


def test_list_pages_in_id_order(client: TestClient) -> None:
    ids = [create(client, name=f"item {n}")["id"] for n in range(7)]
    assert [item["id"] for item in client.get("/items").json()] == ids
    pages = [client.get("/items", params={"offset": o, "limit": 3}).json() for o in (0, 3, 6)]
    assert [[item["id"] for item in page] for page in pages] == [ids[:3], ids[3:6], ids[6:]]


def test_missing_item_is_404_for_get_and_delete(client: TestClient) -> None:
    for method in ("GET", "DELETE"):
        response = client.request(method, "/items/999")
        assert response.status_code == 404
        assert response.json() == {"detail": "Item 999 not found"}


def test_duplicate_name_is_409_and_stores_nothing(client: TestClient) -> None:
    first = create(client)
    response = client.post("/items", json={**WIDGET, "price": "9.99"})
    assert response.status_code == 409
    assert response.json() == {"detail": "An item named 'widget' already exists"}
    assert client.get("/items").json() == [first]


def test_name_and_description_are_kept_exactly(client: TestClient) -> None:
    name = "  Grüße, 世界 🎉\t"
    created = create(client, name=name, description=" x" * 500)
    assert client.get(f"/items/{created['id']}").json()["name"] == name
    assert created["description"] == " x" * 500


def test_description_may_be_left_out(client: TestClient) -> None:
    response = client.post("/items", json={"name": "bolt", "price": 1})
    assert response.status_code == 201, response.text
    assert response.json()["description"] is None


def test_deleted_ids_are_not_handed_out_again(client: TestClient) -> None:
    first = create(client)
    client.delete(f"/items/{first['id']}")
    assert create(client)["id"] > first["id"]


def test_openapi_title_comes_from_settings(client: TestClient) -> None:
    assert client.get("/openapi.json").json()["info"]["title"] == "Test API"


def test_cors_is_off_unless_origins_are_set(database_url: str) -> None:
    from app.main import create_app

    preflight = {"Origin": "https://ui.example", "Access-Control-Request-Method": "POST"}
    for origins, allowed in (([], None), (["https://ui.example"], "https://ui.example")):
        app = create_app(make_settings(database_url, cors_origins=origins))
        with TestClient(app) as client:
            response = client.options("/items", headers=preflight)
            assert response.headers.get("access-control-allow-origin") == allowed
