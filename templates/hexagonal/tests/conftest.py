"""Fixtures shared by the suite.

Every test gets a database of its own, migrated to head: a fresh SQLite file under
tmp_path, or, when TEST_DATABASE_URL names one, the PostgreSQL test database. Its
schema is dropped and rebuilt from the migrations once per run, and its tables are
emptied before every test; never point TEST_DATABASE_URL at data you want to keep.
"""

import os
import shutil
import socket
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Literal

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from hypothesis.configuration import set_hypothesis_home_dir
from pwdlib import PasswordHash
from pwdlib.hashers.argon2 import Argon2Hasher
from pydantic import SecretStr
from pydantic_settings import BaseSettings, PydanticBaseSettingsSource
from sqlalchemy import text

from app.adapters.outbound.security.passwords import PwdlibPasswordHasher
from app.adapters.outbound.sql.database import create_database_engine, upgrade_to_head
from app.adapters.outbound.sql.tables import Base
from app.core.ports import PasswordHasher
from app.core.settings import Settings
from app.main import create_app

TEST_DATABASE_URL = os.environ.get("TEST_DATABASE_URL", "")
STORAGES = ["sql", "memory"]
# Tests sign their tokens with this key, so that no key file is made in the project. Long
# enough for HS512 too, which the token tests try against it.
SECRET_KEY = "test-signing-key-" + "0123456789" * 5
PASSWORD = "correct-horse-battery"
# Argon2id at its lowest cost: the production cost would make the suite slow.
CHEAP_HASHER = PwdlibPasswordHasher(
    PasswordHash((Argon2Hasher(time_cost=1, memory_cost=8, parallelism=1),))
)


def pytest_configure(config: pytest.Config) -> None:
    # Hypothesis keeps its caches (Unicode tables and the like, slow to build) in
    # ./.hypothesis even with no example database. Unless HYPOTHESIS_STORAGE_DIRECTORY
    # names a place, they go into pytest's cache directory, which .gitignore covers,
    # or into a directory of the run's own.
    if os.environ.get("HYPOTHESIS_STORAGE_DIRECTORY"):
        return
    if config.pluginmanager.has_plugin("cacheprovider"):
        set_hypothesis_home_dir(config.cache.mkdir("hypothesis"))
        return
    home = tempfile.mkdtemp(prefix="hypothesis-")
    config.add_cleanup(lambda: shutil.rmtree(home, ignore_errors=True))
    set_hypothesis_home_dir(home)


class IsolatedSettings(Settings):
    """Settings from the arguments alone: neither the environment nor a .env file."""

    @classmethod
    def settings_customise_sources(
        cls,
        settings_cls: type[BaseSettings],
        init_settings: PydanticBaseSettingsSource,
        env_settings: PydanticBaseSettingsSource,
        dotenv_settings: PydanticBaseSettingsSource,
        file_secret_settings: PydanticBaseSettingsSource,
    ) -> tuple[PydanticBaseSettingsSource, ...]:
        return (init_settings,)


def make_settings(
    *,
    storage: Literal["sql", "memory"] = "sql",
    database_url: str = "sqlite://",
    auto_migrate: bool = True,
    cors_origins: list[str] | None = None,
    log_level: Literal["CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"] = "INFO",
    max_body_bytes: int = 1_048_576,
    secret_key: str | None = SECRET_KEY,
    secret_key_file: Path = Path(".secret_key"),
    environment: Literal["development", "production"] = "development",
) -> Settings:
    """Settings for a test: no .env file, nothing taken from the caller's environment."""
    return IsolatedSettings(
        app_name="Test API",
        storage=storage,
        database_url=database_url,
        cors_origins=cors_origins or [],
        log_level=log_level,
        auto_migrate=auto_migrate,
        max_body_bytes=max_body_bytes,
        secret_key=None if secret_key is None else SecretStr(secret_key),
        secret_key_file=secret_key_file,
        environment=environment,
    )


def build_app(settings: Settings | None = None, hasher: PasswordHasher = CHEAP_HASHER) -> FastAPI:
    """The app as bootstrap builds it, hashing passwords cheaply."""
    return create_app(settings, password_hasher=hasher)


def sign_up(client: TestClient, email: str, password: str = PASSWORD) -> int:
    """Registers a user; returns its id."""
    response = client.post("/users", json={"email": email, "password": password})
    assert response.status_code == 201, response.text
    user_id: int = response.json()["id"]
    return user_id


def log_in(client: TestClient, email: str, password: str = PASSWORD) -> dict[str, str]:
    """The Authorization header of a fresh token for the user."""
    response = client.post("/auth/token", data={"username": email, "password": password})
    assert response.status_code == 200, response.text
    return {"Authorization": f"Bearer {response.json()['access_token']}"}


def register(client: TestClient, email: str = "ada@example.com") -> dict[str, str]:
    """Signs a new user up and logs it in: the Authorization header to send."""
    sign_up(client, email)
    return log_in(client, email)


@pytest.fixture(scope="session")
def migrated_database(tmp_path_factory: pytest.TempPathFactory) -> str:
    """A database migrated to head once per run: the PostgreSQL URL, or a SQLite file's path."""
    if TEST_DATABASE_URL:
        engine = create_database_engine(TEST_DATABASE_URL)
        with engine.begin() as connection:
            connection.execute(text("DROP SCHEMA IF EXISTS public CASCADE"))
            connection.execute(text("CREATE SCHEMA public"))
        upgrade_to_head(engine)
        engine.dispose()
        return TEST_DATABASE_URL
    path = tmp_path_factory.mktemp("migrated") / "template.db"
    engine = create_database_engine(f"sqlite:///{path}")
    upgrade_to_head(engine)
    engine.dispose()
    return str(path)


def fresh_database(migrated_database: str, directory: Path) -> str:
    """The URL of an empty, migrated database: a copy of the SQLite template in `directory`,
    or the PostgreSQL test database with its tables emptied."""
    if TEST_DATABASE_URL:
        tables = ", ".join(table.name for table in Base.metadata.sorted_tables)
        engine = create_database_engine(TEST_DATABASE_URL)
        with engine.begin() as connection:
            connection.execute(text(f"TRUNCATE {tables} RESTART IDENTITY CASCADE"))
        engine.dispose()
        return TEST_DATABASE_URL
    path = directory / "test.db"
    shutil.copyfile(migrated_database, path)
    return f"sqlite:///{path}"


def closed_port() -> int:
    """A loopback port nothing listens on: connecting to it is refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
    return port


def unreachable_databases(directory: Path) -> dict[str, str]:
    """URLs of databases that cannot be reached, by kind: a SQLite file in a directory
    that does not exist, a PostgreSQL server that refuses the connection."""
    return {
        "sqlite-missing-directory": f"sqlite:///{directory}/missing/app.db",
        "postgresql-refused": f"postgresql+psycopg://app:s3cret@127.0.0.1:{closed_port()}/app",
    }


@pytest.fixture
def database_url(migrated_database: str, tmp_path: Path) -> str:
    """An empty, migrated database for this test alone."""
    return fresh_database(migrated_database, tmp_path)


def open_client(storage: Literal["sql", "memory"], database_url: str) -> Iterator[TestClient]:
    # The database is migrated already; the first-run path has tests of its own.
    settings = make_settings(storage=storage, database_url=database_url, auto_migrate=False)
    with TestClient(build_app(settings)) as test_client:
        yield test_client


@pytest.fixture(params=STORAGES)
def client(request: pytest.FixtureRequest, database_url: str) -> Iterator[TestClient]:
    """A client of the whole app, once on each outbound adapter."""
    yield from open_client(request.param, database_url)


@pytest.fixture
def sql_client(database_url: str) -> Iterator[TestClient]:
    """A client on the SQL adapter alone, for what happens before any adapter is reached
    (validation) or concerns the database only."""
    yield from open_client("sql", database_url)
