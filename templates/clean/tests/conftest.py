"""Fixtures: a fresh database per test, settings that ignore the developer's .env, a
client that runs the app's lifespan, and a signed-up user's token.

Tests run on a new SQLite file in the test's temporary directory. With TEST_DATABASE_URL
set (say postgresql+psycopg://user:password@localhost/app_test), they run on that database
instead, inside a schema of their own that every test starts afresh, so two runs can
share the database.
"""

import os
import tempfile
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from hypothesis.configuration import set_hypothesis_home_dir
from pwdlib import PasswordHash
from pwdlib.hashers.argon2 import Argon2Hasher
from sqlalchemy import Engine, create_engine, make_url, text
from sqlalchemy.pool import NullPool

from app.core.settings import Settings
from app.domain.errors import StorageUnavailable
from app.domain.ports import PasswordHasher
from app.infrastructure.database import Database
from app.infrastructure.password_hasher import PwdlibPasswordHasher
from app.main import create_app

TEST_DATABASE_URL = os.environ.get("TEST_DATABASE_URL")

# Argon2id at the lowest cost: the same code path as production, in a millisecond.
TEST_HASHER = PwdlibPasswordHasher(
    PasswordHash((Argon2Hasher(time_cost=1, memory_cost=8, parallelism=1),))
)
# A key passed in the settings, so that no test makes a key file in the project.
TEST_SECRET_KEY = "a-signing-key-for-the-tests-alone-64-characters-long-as-generated"
PASSWORD = "correct-horse-battery"


def pytest_configure(config: pytest.Config) -> None:
    if TEST_DATABASE_URL is not None:
        # A database the app cannot use stops the run here, in one line, not in every test.
        database = Database(TEST_DATABASE_URL)
        try:
            database.check()
        except StorageUnavailable as error:
            raise pytest.UsageError(f"TEST_DATABASE_URL: {error}") from None
        finally:
            database.dispose()
    # Hypothesis, under the fuzz test, keeps what it works out (Unicode tables, constants
    # of the code) in .hypothesis/ of the working directory. Keep it in pytest's cache
    # instead: the project's tree stays as it was, and later runs still start fast. A
    # directory named by HYPOTHESIS_STORAGE_DIRECTORY (a cache shared by CI runs, say) wins.
    if os.environ.get("HYPOTHESIS_STORAGE_DIRECTORY"):
        return
    cache: pytest.Cache | None = getattr(config, "cache", None)  # none under -p no:cacheprovider
    if cache is not None:
        set_hypothesis_home_dir(cache.mkdir("hypothesis"))
    else:
        home = tempfile.TemporaryDirectory(prefix="hypothesis-")
        config.add_cleanup(home.cleanup)
        set_hypothesis_home_dir(home.name)


@pytest.fixture(scope="session")
def server_schema() -> Iterator[tuple[Engine, str]]:
    assert TEST_DATABASE_URL is not None
    engine = create_engine(TEST_DATABASE_URL, poolclass=NullPool)
    schema = f"test_{uuid.uuid4().hex[:12]}"
    yield engine, schema
    with engine.begin() as connection:
        connection.execute(text(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
    engine.dispose()


@pytest.fixture
def database_url(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    if TEST_DATABASE_URL is None:
        return f"sqlite:///{tmp_path / 'test.db'}"
    engine, schema = request.getfixturevalue("server_schema")
    with engine.begin() as connection:
        connection.execute(text(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
        connection.execute(text(f'CREATE SCHEMA "{schema}"'))
    url = make_url(TEST_DATABASE_URL).update_query_dict({"options": f"-csearch_path={schema}"})
    return url.render_as_string(hide_password=False)


@pytest.fixture(scope="module")
def module_database_url(
    request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory
) -> Iterator[str]:
    """A fresh database that the tests of one module share (see shared_client)."""
    if TEST_DATABASE_URL is None:
        yield f"sqlite:///{tmp_path_factory.mktemp('shared') / 'test.db'}"
        return
    engine, _ = request.getfixturevalue("server_schema")
    schema = f"test_{uuid.uuid4().hex[:12]}"
    with engine.begin() as connection:
        connection.execute(text(f'CREATE SCHEMA "{schema}"'))
    url = make_url(TEST_DATABASE_URL).update_query_dict({"options": f"-csearch_path={schema}"})
    yield url.render_as_string(hide_password=False)
    with engine.begin() as connection:
        connection.execute(text(f'DROP SCHEMA "{schema}" CASCADE'))


def make_settings(database_url: str, **overrides: object) -> Settings:
    """Settings from the arguments alone: no .env file, no environment variables."""
    values: dict[str, object] = {
        "app_name": "Test API",
        "database_url": database_url,
        "cors_origins": [],
        "log_level": "WARNING",
        "auto_migrate": True,
        "secret_key": TEST_SECRET_KEY,
        "environment": "development",
    }
    values.update(overrides)
    return Settings.model_validate(values)


def make_app(settings: Settings, hasher: PasswordHasher = TEST_HASHER) -> FastAPI:
    """The app with the cheap hasher of the tests."""
    return create_app(settings, password_hasher=hasher)


def log_in(client: TestClient, email: str, password: str = PASSWORD) -> dict[str, str]:
    """Sign up (unless the email has an account) and log in: the headers carrying the token."""
    client.post("/users", json={"email": email, "password": password})
    response = client.post("/auth/token", data={"username": email, "password": password})
    assert response.status_code == 200, response.text
    return {"Authorization": f"Bearer {response.json()['access_token']}"}


@pytest.fixture
def settings(database_url: str) -> Settings:
    return make_settings(database_url)


@pytest.fixture
def app(settings: Settings) -> FastAPI:
    return make_app(settings)


@pytest.fixture
def client(app: FastAPI) -> Iterator[TestClient]:
    with TestClient(app) as client:
        yield client


@pytest.fixture
def auth(client: TestClient) -> dict[str, str]:
    """The Authorization header of a signed-up user, owner@example.com."""
    return log_in(client, "owner@example.com")


@pytest.fixture(scope="module")
def shared_client(module_database_url: str) -> Iterator[TestClient]:
    """One served app for the long tables of cases that must change nothing: each case
    checks that for itself, and a case that did change something would show in the next."""
    with TestClient(make_app(make_settings(module_database_url))) as client:
        yield client


@pytest.fixture(scope="module")
def shared_auth(shared_client: TestClient) -> dict[str, str]:
    return log_in(shared_client, "shared@example.com")
