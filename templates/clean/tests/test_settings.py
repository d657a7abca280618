"""Settings: working defaults, then the environment and a .env file on top."""

from pathlib import Path

import pytest
from pydantic import ValidationError

from app.core.settings import Settings, get_settings

NAMES = (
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
    for name in NAMES:
        monkeypatch.delenv(name, raising=False)
    # .env is read from the working directory: make it an empty one.
    monkeypatch.chdir(tmp_path)


DEFAULTS: dict[str, object] = {
    "app_name": "FastAPI app",
    "database_url": "sqlite:///./app.db",
    "cors_origins": [],
    "log_level": "INFO",
    "auto_migrate": True,
    "max_body_bytes": 1_048_576,
    "worker_threads": 4,
    "secret_key": None,
    "secret_key_file": Path(".secret_key"),
    "access_token_expire_minutes": 30,
    "environment": "development",
}


def test_defaults_need_nothing() -> None:
    assert Settings().model_dump() == DEFAULTS


def test_environment_overrides_defaults(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("APP_NAME", "Inventory")
    monkeypatch.setenv("CORS_ORIGINS", '["https://ui.example"]')
    monkeypatch.setenv("LOG_LEVEL", "debug")
    monkeypatch.setenv("AUTO_MIGRATE", "false")
    monkeypatch.setenv("SECRET_KEY", "s" * 40)
    monkeypatch.setenv("ENVIRONMENT", "production")
    settings = Settings()
    assert settings.app_name == "Inventory"
    assert settings.cors_origins == ["https://ui.example"]
    assert settings.log_level == "DEBUG"
    assert settings.auto_migrate is False
    assert settings.secret_key is not None
    assert settings.secret_key.get_secret_value() == "s" * 40
    assert settings.environment == "production"


def test_the_secret_key_is_never_shown(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("SECRET_KEY", "s" * 40)
    settings = Settings()
    assert "s" * 40 not in repr(settings)
    assert "s" * 40 not in settings.model_dump_json()


def test_an_empty_secret_key_is_unset(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("SECRET_KEY", "")
    assert Settings().secret_key is None


def test_dot_env_is_read_and_the_environment_wins(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    # The same unquoted lines as .env.example, which `docker run --env-file` also reads.
    (tmp_path / ".env").write_text(
        "APP_NAME=Inventory from file\nDATABASE_URL=sqlite:///./file.db\nUNKNOWN=ignored\n",
        encoding="utf-8",
    )
    monkeypatch.setenv("DATABASE_URL", "sqlite:///./env.db")
    settings = Settings()
    assert settings.app_name == "Inventory from file"
    assert settings.database_url == "sqlite:///./env.db"


def test_env_example_gives_the_defaults(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    example = Path(__file__).resolve().parent.parent / ".env.example"
    (tmp_path / ".env").write_text(example.read_text(encoding="utf-8"), encoding="utf-8")
    assert Settings().model_dump() == DEFAULTS


@pytest.mark.parametrize(
    ("value", "origins"),
    [
        ("", []),
        ("https://a.example", ["https://a.example"]),
        (" https://a.example , https://b.example,", ["https://a.example", "https://b.example"]),
        ('["https://a.example", "https://b.example"]', ["https://a.example", "https://b.example"]),
        ("[]", []),
    ],
)
def test_cors_origins_comma_separated_or_json(
    monkeypatch: pytest.MonkeyPatch, value: str, origins: list[str]
) -> None:
    monkeypatch.setenv("CORS_ORIGINS", value)
    assert Settings().cors_origins == origins


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("LOG_LEVEL", "chatty"),
        ("MAX_BODY_BYTES", "0"),
        ("MAX_BODY_BYTES", "1MB"),
        ("CORS_ORIGINS", '["https://a.example"'),
        ("ACCESS_TOKEN_EXPIRE_MINUTES", "0"),
        ("ACCESS_TOKEN_EXPIRE_MINUTES", "525601"),
        ("ENVIRONMENT", "staging"),
    ],
)
def test_a_bad_value_is_refused_by_name(
    monkeypatch: pytest.MonkeyPatch, name: str, value: str
) -> None:
    monkeypatch.setenv(name, value)
    with pytest.raises(ValidationError, match=name.lower()):
        Settings()


def test_get_settings_is_read_once() -> None:
    get_settings.cache_clear()
    try:
        assert get_settings() is get_settings()
    finally:
        get_settings.cache_clear()
