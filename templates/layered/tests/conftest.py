"""Each test gets an app on an empty, migrated database of its own.

On SQLite (the default) the migrations run once per test run into a file that each test gets
a copy of. With TEST_DATABASE_URL naming a PostgreSQL database, the run gets a fresh schema in
it, migrated once, emptied before each test and dropped at the end.
"""

import os
import shutil
import uuid
from collections.abc import Generator, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from pwdlib import PasswordHash
from pwdlib.hashers.argon2 import Argon2Hasher
from pydantic import SecretStr
from pydantic_settings import SettingsConfigDict
from sqlalchemy import create_engine, make_url, text

from app.core.db import Database
from app.core.security import PasswordHasher
from app.core.settings import Settings
from app.main import create_app

TEST_DATABASE_URL = os.environ.get("TEST_DATABASE_URL", "")

# hypothesis (under the fuzz test) keeps caches in ./.hypothesis; keep them with pytest's own.
os.environ.setdefault(
    "HYPOTHESIS_STORAGE_DIRECTORY",
    str(Path(__file__).resolve().parents[1] / ".pytest_cache" / "hypothesis"),
)


@contextmanager
def fresh_database(directory: Path) -> Generator[str, None, None]:
    """Yield the URL of an empty database, removed afterwards."""
    if not TEST_DATABASE_URL:
        yield f"sqlite:///{directory / 'test.db'}"
        return
    schema = f"test_{uuid.uuid4().hex}"
    admin = create_engine(TEST_DATABASE_URL)
    try:
        with admin.begin() as connection:
            connection.execute(text(f'CREATE SCHEMA "{schema}"'))
        url = make_url(TEST_DATABASE_URL).update_query_dict({"options": f"-csearch_path={schema}"})
        yield url.render_as_string(hide_password=False)
    finally:
        with admin.begin() as connection:
            connection.execute(text(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
        admin.dispose()


TEST_KEY = "test-signing-key-" + "k" * 32
# Argon2id at the lowest cost: the same code paths as production's, in microseconds.
CHEAP_HASHER = PasswordHash((Argon2Hasher(time_cost=1, memory_cost=8, parallelism=1),))
PASSWORD = "correct-horse-battery"


class IsolatedSettings(Settings):
    """Settings from the arguments, the environment and the defaults: no .env file, and a
    signing key of its own, so that no test writes a key file into the project."""

    model_config = SettingsConfigDict(env_file=None)

    secret_key: SecretStr | None = SecretStr(TEST_KEY)


def make_settings(database_url: str, *, auto_migrate: bool = False) -> Settings:
    """Settings for a test: the given database, and no .env file read."""
    return IsolatedSettings(
        app_name="Test API", database_url=database_url, auto_migrate=auto_migrate
    )


def make_app(settings: Settings | None = None, hasher: PasswordHasher = CHEAP_HASHER) -> FastAPI:
    """The app as create_app() makes it, with the cheap hasher."""
    return create_app(settings, password_hasher=hasher)


def sign_up(client: TestClient, email: str, password: str = PASSWORD) -> dict[str, Any]:
    response = client.post("/users", json={"email": email, "password": password})
    assert response.status_code == 201, response.text
    user: dict[str, Any] = response.json()
    return user


def log_in(client: TestClient, email: str, password: str = PASSWORD) -> dict[str, str]:
    """The headers that carry the user's access token."""
    response = client.post("/auth/token", data={"username": email, "password": password})
    assert response.status_code == 200, response.text
    return {"Authorization": f"Bearer {response.json()['access_token']}"}


@pytest.fixture(scope="session")
def migrated_database(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    with fresh_database(tmp_path_factory.mktemp("migrated")) as url:
        database = Database(url)
        try:
            database.upgrade()
        finally:
            database.dispose()
        yield url


@pytest.fixture
def database_url(migrated_database: str, tmp_path: Path) -> str:
    """An empty database at the newest revision."""
    if not TEST_DATABASE_URL:
        copy = tmp_path / "test.db"
        shutil.copyfile(str(make_url(migrated_database).database), copy)
        return f"sqlite:///{copy}"
    engine = create_engine(migrated_database)
    try:
        with engine.begin() as connection:
            connection.execute(text("TRUNCATE items, users RESTART IDENTITY"))
    finally:
        engine.dispose()
    return migrated_database


@pytest.fixture
def client(database_url: str) -> Iterator[TestClient]:
    with TestClient(make_app(make_settings(database_url))) as test_client:
        yield test_client


@pytest.fixture(scope="module")
def shared_client(tmp_path_factory: pytest.TempPathFactory) -> Iterator[TestClient]:
    """One app for a module's long tables, on a database of its own: for the tests that leave
    it as they found it (each checks that it did)."""
    with (
        fresh_database(tmp_path_factory.mktemp("shared")) as url,
        TestClient(make_app(make_settings(url, auto_migrate=True))) as test_client,
    ):
        yield test_client


@pytest.fixture(scope="module")
def shared_ada(shared_client: TestClient) -> dict[str, str]:
    """ada's headers on the shared app."""
    sign_up(shared_client, "ada@example.com")
    return log_in(shared_client, "ada@example.com")


@pytest.fixture
def ada(client: TestClient) -> dict[str, str]:
    """The headers of a signed-up, logged-in user, ada@example.com."""
    sign_up(client, "ada@example.com")
    return log_in(client, "ada@example.com")


@pytest.fixture
def bob(client: TestClient) -> dict[str, str]:
    """The headers of another user, bob@example.com."""
    sign_up(client, "bob@example.com")
    return log_in(client, "bob@example.com")
