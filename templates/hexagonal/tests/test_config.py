import pytest

from app.config import Settings
from app.main import create_app


def test_defaults_need_no_environment():
    settings = Settings.from_env({})
    assert settings == Settings(
        app_name="FastAPI app", storage="sql", database_url="sqlite:///./app.db"
    )


def test_environment_overrides_defaults(monkeypatch):
    monkeypatch.setenv("APP_NAME", "Inventory")
    monkeypatch.setenv("STORAGE", "memory")
    monkeypatch.setenv("DATABASE_URL", "sqlite:///./other.db")
    settings = Settings.from_env()
    assert settings == Settings(
        app_name="Inventory", storage="memory", database_url="sqlite:///./other.db"
    )


def test_unknown_storage_is_refused():
    with pytest.raises(ValueError, match="STORAGE"):
        create_app(Settings(storage="postgres"))
