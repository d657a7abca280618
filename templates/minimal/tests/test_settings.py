from collections.abc import Iterator
from pathlib import Path

import pytest
from pydantic import ValidationError

from app.settings import Settings, get_settings
from tests.conftest import IsolatedSettings


def test_defaults() -> None:
    settings = IsolatedSettings()
    assert settings.app_name == "FastAPI app"
    assert settings.cors_origins == []
    assert settings.log_level == "INFO"
    assert settings.max_body_bytes == 1_048_576


@pytest.mark.parametrize(
    ("cors_origins", "expected"),
    [
        ("[]", []),
        ('["https://a.example"]', ["https://a.example"]),
        ('["https://a.example", "https://b.example"]', ["https://a.example", "https://b.example"]),
        ("", []),
        ("https://a.example", ["https://a.example"]),
        ("https://a.example, https://b.example", ["https://a.example", "https://b.example"]),
    ],
)
def test_environment(
    monkeypatch: pytest.MonkeyPatch, cors_origins: str, expected: list[str]
) -> None:
    monkeypatch.setenv("APP_NAME", "Shop")
    monkeypatch.setenv("CORS_ORIGINS", cors_origins)
    monkeypatch.setenv("LOG_LEVEL", "debug")
    settings = IsolatedSettings()
    assert (settings.app_name, settings.cors_origins, settings.log_level) == (
        "Shop",
        expected,
        "DEBUG",
    )


def test_dot_env_is_read_and_the_environment_wins(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    # Written the way .env.example is: unquoted, as `docker run --env-file` reads it too.
    (tmp_path / ".env").write_text(
        'APP_NAME=Shop from dotenv\nLOG_LEVEL=WARNING\nCORS_ORIGINS=["https://a.example"]\n'
    )
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("LOG_LEVEL", "ERROR")
    settings = Settings()
    assert settings.app_name == "Shop from dotenv"
    assert settings.cors_origins == ["https://a.example"]
    assert settings.log_level == "ERROR"


def test_the_example_env_file_gives_the_defaults(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    example = Path(__file__).parents[1] / ".env.example"
    (tmp_path / ".env").write_bytes(example.read_bytes())
    monkeypatch.chdir(tmp_path)
    assert Settings().model_dump() == IsolatedSettings().model_dump()


@pytest.mark.parametrize(
    ("name", "value"),
    [("LOG_LEVEL", "LOUD"), ("MAX_BODY_BYTES", "0"), ("CORS_ORIGINS", '["unclosed"')],
)
def test_a_bad_value_is_refused(monkeypatch: pytest.MonkeyPatch, name: str, value: str) -> None:
    monkeypatch.setenv(name, value)
    with pytest.raises(ValidationError, match=name.lower()):
        IsolatedSettings()


@pytest.fixture
def uncached_settings() -> Iterator[None]:
    get_settings.cache_clear()
    yield
    get_settings.cache_clear()


@pytest.mark.usefixtures("uncached_settings")
def test_get_settings_reads_once(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("APP_NAME", "First")
    first = get_settings()
    monkeypatch.setenv("APP_NAME", "Second")
    assert get_settings() is first
    assert first.app_name == "First"
