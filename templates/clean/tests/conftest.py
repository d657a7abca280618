import pytest
from fastapi.testclient import TestClient

from app.core.settings import Settings
from app.infrastructure.database import Database
from app.main import create_app

# "sqlite://" is an in-memory database: every test starts empty and leaves no file behind.
TEST_DATABASE_URL = "sqlite://"


@pytest.fixture
def client():
    app = create_app(Settings(app_name="Test API", database_url=TEST_DATABASE_URL))
    with TestClient(app) as test_client:
        yield test_client


@pytest.fixture
def database():
    db = Database(TEST_DATABASE_URL)
    yield db
    db.engine.dispose()
