import pytest
from fastapi.testclient import TestClient

from app.config import Settings
from app.main import create_app


# "sqlite://" is an in-memory database: every test starts empty and leaves no file behind.
@pytest.fixture
def client():
    app = create_app(Settings(app_name="Test API", database_url="sqlite://"))
    with TestClient(app) as test_client:
        yield test_client
