import pytest
from fastapi.testclient import TestClient

from app.config import Settings
from app.main import create_app


# The HTTP tests run once per outbound adapter; "sqlite://" is an in-memory
# database, so every test starts empty and leaves no file behind.
@pytest.fixture(params=["sql", "memory"])
def client(request):
    settings = Settings(app_name="Test API", storage=request.param, database_url="sqlite://")
    with TestClient(create_app(settings)) as test_client:
        yield test_client
