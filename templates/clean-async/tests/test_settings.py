from pathlib import Path

import pytest
from pydantic import ValidationError

from app.core.settings import Settings
from app.infrastructure.database import async_database_url

ENVIRONMENT = (
    "APP_NAME",
    "DATABASE_URL",
    "CORS_ORIGINS",
    "LOG_LEVEL",
    "AUTO_MIGRATE",
    "MAX_BODY_BYTES",
    "SECRET_KEY",
    "SECRET_KEY_FILE",
    "ACCESS_TOKEN_EXPIRE_MINUTES",
    "ENVIRONMENT",
)


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    for name in ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)


def test_defaults_need_no_environment() -> None:
    settings = Settings()
    assert settings.app_name == "FastAPI app"
    assert settings.database_url == "sqlite+aiosqlite:///./app.db"
    assert settings.cors_origins == []
    assert settings.log_level == "INFO"
    assert settings.auto_migrate is True
    assert settings.max_body_bytes == 1_048_576
    assert settings.secret_key is None
    assert settings.secret_key_file == Path(".secret_key")
    assert settings.access_token_expire_minutes == 30
    assert settings.environment == "development"


def test_an_empty_secret_key_counts_as_unset(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("SECRET_KEY", "")
    assert Settings().secret_key is None
    monkeypatch.setenv("SECRET_KEY", "s" * 40)
    key = Settings().secret_key
    assert key is not None
    assert key.get_secret_value() == "s" * 40
    # Never shown by the settings' repr, so never in a log or a traceback.
    assert "s" * 40 not in repr(Settings())


def test_environment_and_env_file(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    (tmp_path / ".env").write_text(
        "APP_NAME=Inventory service\nLOG_LEVEL=debug\nAUTO_MIGRATE=false\n", encoding="utf-8"
    )
    monkeypatch.setenv("CORS_ORIGINS", '["https://ui.example"]')
    monkeypatch.setenv("APP_NAME", "From the environment")
    settings = Settings()
    assert settings.app_name == "From the environment"
    assert settings.log_level == "DEBUG"
    assert settings.auto_migrate is False
    assert settings.cors_origins == ["https://ui.example"]


@pytest.mark.parametrize(
    ("given", "origins"),
    [
        ("http://a.example", ["http://a.example"]),
        ("http://a.example, https://b.example,", ["http://a.example", "https://b.example"]),
        ('["http://a.example", "https://b.example"]', ["http://a.example", "https://b.example"]),
        (" [] ", []),
        ("", []),
    ],
)
def test_cors_origins_comma_separated_or_json(
    monkeypatch: pytest.MonkeyPatch, given: str, origins: list[str]
) -> None:
    monkeypatch.setenv("CORS_ORIGINS", given)
    assert Settings().cors_origins == origins


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("LOG_LEVEL", "LOUD"),
        ("MAX_BODY_BYTES", "0"),
        ("MAX_BODY_BYTES", "-1"),
        ("CORS_ORIGINS", '["http://a.example"'),
        ("ACCESS_TOKEN_EXPIRE_MINUTES", "0"),
        ("ACCESS_TOKEN_EXPIRE_MINUTES", "525601"),
        ("ENVIRONMENT", "staging"),
    ],
)
def test_bad_values_are_refused(monkeypatch: pytest.MonkeyPatch, name: str, value: str) -> None:
    monkeypatch.setenv(name, value)
    with pytest.raises(ValidationError):
        Settings()


@pytest.mark.parametrize(
    ("given", "used"),
    [
        ("sqlite:///./app.db", "sqlite+aiosqlite:///./app.db"),
        ("sqlite+aiosqlite:///./app.db", "sqlite+aiosqlite:///./app.db"),
        ("postgresql://u:p@db/app", "postgresql+psycopg://u:***@db/app"),
        ("postgresql+psycopg://u@db/app", "postgresql+psycopg://u@db/app"),
    ],
)
def test_urls_get_an_async_driver(given: str, used: str) -> None:
    assert str(async_database_url(given)) == used
