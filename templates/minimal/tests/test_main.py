import pytest
from fastapi.testclient import TestClient

from app.main import Settings, app, create_app


@pytest.fixture
def client():
    with TestClient(create_app(Settings(app_name="Test API"))) as test_client:
        yield test_client


def test_health(client):
    response = client.get("/health")
    assert response.status_code == 200
    assert response.json() == {"status": "ok"}


@pytest.mark.parametrize(
    "params, message",
    [({}, "Hello, world!"), ({"name": "Ada"}, "Hello, Ada!")],
)
def test_hello(client, params, message):
    response = client.get("/hello", params=params)
    assert response.status_code == 200
    assert response.json() == {"message": message}


@pytest.mark.parametrize("name", ["", "x" * 51])
def test_hello_rejects_a_bad_name(client, name):
    assert client.get("/hello", params={"name": name}).status_code == 422


def test_title_comes_from_settings(client, monkeypatch):
    assert client.get("/openapi.json").json()["info"]["title"] == "Test API"
    monkeypatch.setenv("APP_NAME", "Greeter")
    assert create_app().title == "Greeter"
    assert Settings.from_env({}).app_name == "FastAPI app"


def test_module_app_serves_health():
    assert TestClient(app).get("/health").status_code == 200
