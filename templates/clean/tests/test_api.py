"""The HTTP API end to end, through the app's lifespan, on a fresh database."""

from typing import Any

from fastapi.testclient import TestClient

from tests.conftest import make_app, make_settings

WIDGET = {"name": "widget", "description": "a small part", "price": "2.50"}


def create(client: TestClient, auth: dict[str, str], **fields: Any) -> dict[str, Any]:
    response = client.post("/items", json={**WIDGET, **fields}, headers=auth)
    assert response.status_code == 201, response.text
    body: dict[str, Any] = response.json()
    return body


def listing(client: TestClient, **params: int) -> dict[str, Any]:
    response = client.get("/items", params=params)
    assert response.status_code == 200, response.text
    body: dict[str, Any] = response.json()
    return body


def test_health_and_readiness(client: TestClient) -> None:
    assert client.get("/health").json() == {"status": "ok"}
    ready = client.get("/health/ready")
    assert ready.status_code == 200
    assert ready.json() == {"status": "ok"}


def test_create_get_list_delete(client: TestClient, auth: dict[str, str]) -> None:
    created = create(client, auth)
    owner = client.get("/users/me", headers=auth).json()
    assert created == {"id": created["id"], **WIDGET, "owner_id": owner["id"]}
    item_url = f"/items/{created['id']}"
    # Reading is public: no token needed.
    assert client.get(item_url).json() == created

    second = create(client, auth, name="gadget", description=None)
    assert listing(client) == {"items": [created, second], "total": 2, "offset": 0, "limit": 50}
    assert listing(client, offset=1, limit=1) == {
        "items": [second],
        "total": 2,
        "offset": 1,
        "limit": 1,
    }
    assert listing(client, offset=2)["items"] == []

    deleted = client.delete(item_url, headers=auth)
    assert deleted.status_code == 204
    assert deleted.content == b""
    assert listing(client)["items"] == [second]


def test_list_pages_in_id_order(client: TestClient, auth: dict[str, str]) -> None:
    ids = [create(client, auth, name=f"item {n}")["id"] for n in range(7)]
    assert [item["id"] for item in listing(client)["items"]] == ids
    pages = [listing(client, offset=o, limit=3) for o in (0, 3, 6)]
    assert [[item["id"] for item in page["items"]] for page in pages] == [
        ids[:3],
        ids[3:6],
        ids[6:],
    ]
    assert {page["total"] for page in pages} == {7}


def test_missing_item_is_404(client: TestClient, auth: dict[str, str]) -> None:
    for method in ("GET", "PATCH", "DELETE"):
        json: dict[str, object] | None = {} if method == "PATCH" else None
        response = client.request(method, "/items/999", headers=auth, json=json)
        assert response.status_code == 404
        assert response.json() == {"detail": "Item 999 not found"}


def test_duplicate_name_is_409_and_stores_nothing(client: TestClient, auth: dict[str, str]) -> None:
    first = create(client, auth)
    response = client.post("/items", json={**WIDGET, "price": "9.99"}, headers=auth)
    assert response.status_code == 409
    assert response.json() == {"detail": "An item named 'widget' already exists"}
    assert listing(client)["items"] == [first]


def test_name_and_description_are_kept_exactly(client: TestClient, auth: dict[str, str]) -> None:
    name = "  Grüße, 世界 🎉\t"
    created = create(client, auth, name=name, description=" x" * 500)
    assert client.get(f"/items/{created['id']}").json()["name"] == name
    assert created["description"] == " x" * 500


def test_description_may_be_left_out(client: TestClient, auth: dict[str, str]) -> None:
    response = client.post("/items", json={"name": "bolt", "price": 1}, headers=auth)
    assert response.status_code == 201, response.text
    assert response.json()["description"] is None


def test_deleted_ids_are_not_handed_out_again(client: TestClient, auth: dict[str, str]) -> None:
    first = create(client, auth)
    client.delete(f"/items/{first['id']}", headers=auth)
    assert create(client, auth)["id"] > first["id"]


def test_openapi_title_comes_from_settings(client: TestClient) -> None:
    assert client.get("/openapi.json").json()["info"]["title"] == "Test API"


def test_cors_is_off_unless_origins_are_set(database_url: str) -> None:
    preflight = {"Origin": "https://ui.example", "Access-Control-Request-Method": "POST"}
    for origins, allowed in (([], None), (["https://ui.example"], "https://ui.example")):
        app = make_app(make_settings(database_url, cors_origins=origins))
        with TestClient(app) as client:
            response = client.options("/items", headers=preflight)
            assert response.headers.get("access-control-allow-origin") == allowed
