from app.config import Settings


def test_defaults_need_no_environment():
    settings = Settings.from_env({})
    assert settings.app_name == "FastAPI app"
    assert settings.database_url == "sqlite:///./app.db"


def test_environment_overrides_defaults(monkeypatch):
    monkeypatch.setenv("APP_NAME", "Inventory")
    monkeypatch.setenv("DATABASE_URL", "sqlite:///./other.db")
    settings = Settings.from_env()
    assert settings == Settings(app_name="Inventory", database_url="sqlite:///./other.db")
