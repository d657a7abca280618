"""Settings, start-up and wiring: what a user gets before configuring anything."""

import logging
import os
import shutil
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Literal

import pytest
from anyio import to_thread
from fastapi.testclient import TestClient
from sqlalchemy import create_engine, make_url, text
from sqlalchemy.pool import NullPool

from app.adapters.inbound.http.startup import StartupFailed
from app.core.settings import Settings, get_settings
from tests.conftest import (
    TEST_DATABASE_URL,
    build_app,
    log_in,
    make_settings,
    sign_up,
    unreachable_databases,
)

PROJECT = Path(__file__).resolve().parent.parent
SETTING_NAMES = [
    "APP_NAME",
    "STORAGE",
    "DATABASE_URL",
    "CORS_ORIGINS",
    "LOG_LEVEL",
    "AUTO_MIGRATE",
    "MAX_BODY_BYTES",
    "SECRET_KEY",
    "SECRET_KEY_FILE",
    "ACCESS_TOKEN_EXPIRE_MINUTES",
    "ENVIRONMENT",
]


@pytest.fixture
def clean_environment(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> Path:
    """An empty working directory and none of the settings in the environment."""
    for name in SETTING_NAMES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    get_settings.cache_clear()
    return tmp_path


@pytest.mark.usefixtures("clean_environment")
def test_defaults_need_no_environment() -> None:
    assert Settings().model_dump() == {
        "app_name": "FastAPI app",
        "storage": "sql",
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


def test_environment_and_dotenv_are_read(
    clean_environment: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    (clean_environment / ".env").write_text(
        'APP_NAME=From dotenv\nSTORAGE=memory\nCORS_ORIGINS=["https://a.example"]\n'
    )
    monkeypatch.setenv("APP_NAME", "From environment")
    settings = get_settings()
    assert settings.app_name == "From environment"
    assert settings.storage == "memory"
    assert settings.cors_origins == ["https://a.example"]
    assert get_settings() is settings


def test_env_example_holds_the_defaults_read_either_way(
    clean_environment: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    """Read as `docker run --env-file` reads it (quotes would stay in the value) and as .env."""
    example = PROJECT / ".env.example"
    defaults = Settings.model_construct().model_dump()
    dotenv = clean_environment / ".env"
    shutil.copyfile(example, dotenv)
    assert Settings().model_dump() == defaults
    dotenv.unlink()
    for line in example.read_text().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.partition("=")
            monkeypatch.setenv(name, value)
    assert Settings().model_dump() == defaults


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("STORAGE", "postgres"),
        ("LOG_LEVEL", "LOUD"),
        ("AUTO_MIGRATE", "perhaps"),
        ("MAX_BODY_BYTES", "0"),
        ("MAX_BODY_BYTES", "1MB"),
        ("CORS_ORIGINS", '["https://a.example"'),
        ("ACCESS_TOKEN_EXPIRE_MINUTES", "0"),
        ("ACCESS_TOKEN_EXPIRE_MINUTES", "525601"),
        ("ENVIRONMENT", "staging"),
    ],
)
@pytest.mark.usefixtures("clean_environment")
def test_invalid_settings_are_refused(
    monkeypatch: pytest.MonkeyPatch, name: str, value: str
) -> None:
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=name.lower()):
        Settings()


def test_importing_the_app_opens_and_writes_nothing(tmp_path: Path) -> None:
    environment = {
        key: value
        for key, value in os.environ.items()
        if key not in SETTING_NAMES and not key.startswith("COV")
    }
    environment["PYTHONPATH"] = str(PROJECT)
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    subprocess.run(
        [sys.executable, "-c", "import app.main"], cwd=tmp_path, env=environment, check=True
    )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.usefixtures("clean_environment")
def test_an_empty_secret_key_counts_as_unset(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("SECRET_KEY", "")
    assert Settings().secret_key is None
    monkeypatch.setenv("SECRET_KEY", "k" * 32)
    key = Settings().secret_key
    assert key is not None
    assert key.get_secret_value() == "k" * 32
    # Never shown in a repr or a log line.
    assert "k" * 32 not in repr(Settings())


def test_first_run_with_defaults_creates_the_schema_and_the_key(clean_environment: Path) -> None:
    """Zero configuration: the lifespan migrates a new app.db in the working directory and
    makes the signing key file beside it."""
    with TestClient(build_app()) as client:
        sign_up(client, "ada@example.com")
        response = client.post(
            "/items",
            json={"name": "first", "price": "1.00"},
            headers=log_in(client, "ada@example.com"),
        )
        assert response.status_code == 201, response.text
        assert client.get("/health/ready").status_code == 200
    assert (clean_environment / "app.db").is_file()
    assert (clean_environment / ".secret_key").stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize(
    ("secret_key", "environment", "message"),
    [
        ("too-short", "development", "SECRET_KEY is shorter than 32 characters"),
        ("too-short", "production", "SECRET_KEY is shorter than 32 characters"),
        (
            None,
            "production",
            "SECRET_KEY must be set (at least 32 characters) when ENVIRONMENT is production",
        ),
    ],
    ids=["short", "short-in-production", "production-without-key"],
)
def test_start_up_stops_without_a_usable_signing_key(
    tmp_path: Path,
    secret_key: str | None,
    environment: Literal["development", "production"],
    message: str,
) -> None:
    settings = make_settings(
        storage="memory",
        secret_key=secret_key,
        secret_key_file=tmp_path / "key",
        environment=environment,
    )
    with pytest.raises(StartupFailed) as failure, TestClient(build_app(settings)):
        pass
    assert str(failure.value) == message
    assert not (tmp_path / "key").exists()


@pytest.mark.parametrize("kind", ["sqlite-missing-directory", "postgresql-refused"])
def test_start_up_stops_when_the_database_to_migrate_is_unreachable(
    tmp_path: Path, kind: str
) -> None:
    url = unreachable_databases(tmp_path)[kind]
    with (
        pytest.raises(StartupFailed) as failure,
        TestClient(build_app(make_settings(database_url=url))),
    ):
        pass
    assert str(failure.value) == f"Database unreachable: {url.replace('s3cret', '***')}"


def test_without_migrations_start_up_connects_to_nothing(tmp_path: Path) -> None:
    """The app starts, and reports itself not ready until the database answers."""
    url = unreachable_databases(tmp_path)["sqlite-missing-directory"]
    with TestClient(build_app(make_settings(database_url=url, auto_migrate=False))) as client:
        assert client.get("/health").status_code == 200
        assert client.get("/health/ready").status_code == 503
        (tmp_path / "missing").mkdir()
        assert client.get("/health/ready").status_code == 200


@pytest.fixture
def sql_ascii_database() -> Iterator[str]:
    """A PostgreSQL database whose encoding is SQL_ASCII, as a default initdb makes them on a
    system without a UTF-8 locale, beside the test database on the same server."""
    if not TEST_DATABASE_URL:
        pytest.skip("needs a PostgreSQL server: set TEST_DATABASE_URL")
    server = make_url(TEST_DATABASE_URL)
    name = f"{server.database}_sql_ascii"
    admin = create_engine(server, isolation_level="AUTOCOMMIT", poolclass=NullPool)
    drop = text(f'DROP DATABASE IF EXISTS "{name}"')
    with admin.connect() as connection:
        connection.execute(drop)
        connection.execute(
            text(
                f"CREATE DATABASE \"{name}\" ENCODING 'SQL_ASCII' TEMPLATE template0"
                " LC_COLLATE 'C' LC_CTYPE 'C'"
            )
        )
    yield server.set(database=name).render_as_string(hide_password=False)
    with admin.connect() as connection:
        connection.execute(drop)
    admin.dispose()


def test_a_database_not_in_utf8_is_refused_with_one_line(sql_ascii_database: str) -> None:
    settings = make_settings(database_url=sql_ascii_database)
    with pytest.raises(StartupFailed) as failure, TestClient(build_app(settings)):
        pass
    assert str(failure.value) == "Database encoding is SQL_ASCII; the app needs UTF8"
    # Without migrations at start-up, every request that needs the database is refused.
    settings = make_settings(database_url=sql_ascii_database, auto_migrate=False)
    with TestClient(build_app(settings)) as client:
        response = client.get("/items")
    assert (response.status_code, response.json()) == (503, {"detail": "Database unavailable"})


def test_memory_storage_is_always_ready() -> None:
    settings = make_settings(
        storage="memory", database_url="postgresql+psycopg://nowhere.invalid/x"
    )
    with TestClient(build_app(settings)) as client:
        assert client.get("/health/ready").json() == {"status": "ok"}


@pytest.mark.parametrize(
    ("value", "origins"),
    [
        ("", []),
        ("[]", []),
        ("https://a.example", ["https://a.example"]),
        ("https://a.example, https://b.example,", ["https://a.example", "https://b.example"]),
        ('["https://a.example", "https://b.example"]', ["https://a.example", "https://b.example"]),
        (' ["https://a.example"] ', ["https://a.example"]),
    ],
    ids=["empty", "empty-json", "one", "comma-separated", "json-list", "json-padded"],
)
@pytest.mark.usefixtures("clean_environment")
def test_cors_origins_take_either_form(
    monkeypatch: pytest.MonkeyPatch, value: str, origins: list[str]
) -> None:
    monkeypatch.setenv("CORS_ORIGINS", value)
    assert Settings().cors_origins == origins


@pytest.mark.parametrize(
    ("origins", "allowed"),
    [([], None), (["https://front.example"], "https://front.example")],
    ids=["off-by-default", "listed-origin"],
)
def test_cors_follows_the_setting(origins: list[str], allowed: str | None) -> None:
    settings = make_settings(storage="memory", cors_origins=origins)
    with TestClient(build_app(settings)) as client:
        response = client.options(
            "/items",
            headers={"origin": "https://front.example", "access-control-request-method": "POST"},
        )
    assert response.headers.get("access-control-allow-origin") == allowed


def test_log_level_comes_from_the_setting() -> None:
    with TestClient(build_app(make_settings(storage="memory", log_level="DEBUG"))):
        assert logging.getLogger("app").getEffectiveLevel() == logging.DEBUG


def test_the_sync_routes_share_the_configured_worker_threads(sql_client: TestClient) -> None:
    # FastAPI's default is 40 threads; under load, more than a few only queue for the GIL.
    assert sql_client.portal is not None
    limiter = sql_client.portal.call(to_thread.current_default_thread_limiter)
    assert limiter.total_tokens == Settings.model_fields["worker_threads"].default
