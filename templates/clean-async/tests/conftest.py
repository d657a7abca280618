"""Fixtures: an empty, migrated database per test, the app with its lifespan running, a client,
and a signed-up user with a token.

Tests run on SQLite: the migrations run once per session into a file that each test gets
a copy of. With TEST_DATABASE_URL set (a PostgreSQL URL), the run gets a schema of its own
on that server, migrated once and dropped at the end, and each test starts with its table
emptied; runs never see each other's rows.
"""

import asyncio
import os
import shutil
import uuid
from collections.abc import AsyncIterator, Iterator
from pathlib import Path
from typing import Any

import httpx
import jwt
import pytest
from fastapi import FastAPI
from hypothesis.configuration import set_hypothesis_home_dir
from pwdlib import PasswordHash
from pwdlib.hashers.argon2 import Argon2Hasher
from pydantic import SecretStr
from sqlalchemy import URL, text
from sqlalchemy.pool import NullPool

from app.api.dependencies import Security
from app.core.settings import Settings
from app.infrastructure.database import async_database_url, create_engine
from app.infrastructure.migrations import upgrade_to_head
from app.main import create_app

# The key tests sign with: given in the settings, so that no key file is written.
SECRET_KEY = "test-signing-key-" + "k" * 48
# Argon2id at its cheapest: the same code paths as production, in microseconds.
CHEAP_HASH = PasswordHash((Argon2Hasher(time_cost=1, memory_cost=8, parallelism=1),))
PASSWORD = "correct-horse-battery"


def settings_for(**fields: Any) -> Settings:
    """Settings for an app built in a test: the test key, and whatever else is given."""
    values: dict[str, Any] = {"secret_key": SecretStr(SECRET_KEY), **fields}
    return Settings(**values)


# PyJWT's signatures name cryptography's key types too, unknown to pyright where cryptography
# is not installed: the tests make and read tokens through these two.
def signed(claims: dict[str, Any], key: str = SECRET_KEY, algorithm: str = "HS256") -> str:
    """A token as anyone holding `key` could make it."""
    return jwt.encode(claims, key, algorithm=algorithm)  # pyright: ignore[reportUnknownMemberType]


def decoded(token: str) -> dict[str, Any]:
    claims: dict[str, Any] = jwt.decode(  # pyright: ignore[reportUnknownMemberType]
        token, SECRET_KEY, algorithms=["HS256"]
    )
    return claims


def make_app(settings: Settings, password_hash: PasswordHash = CHEAP_HASH) -> FastAPI:
    return create_app(settings, password_hash=password_hash)


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


async def sign_up(client: httpx.AsyncClient, email: str, password: str = PASSWORD) -> int:
    response = await client.post("/users", json={"email": email, "password": password})
    assert response.status_code == 201, response.text
    user_id: int = response.json()["id"]
    return user_id


async def log_in(client: httpx.AsyncClient, email: str, password: str = PASSWORD) -> str:
    response = await client.post("/auth/token", data={"username": email, "password": password})
    assert response.status_code == 200, response.text
    token: str = response.json()["access_token"]
    return token


def pytest_configure(config: pytest.Config) -> None:
    # Hypothesis keeps caches (tables of Unicode characters, slow to build) under
    # .hypothesis/ in the working directory, from collection on. They go to the user's
    # cache directory instead: the project tree stays as it was, the next run starts faster.
    if not os.environ.get("HYPOTHESIS_STORAGE_DIRECTORY"):
        cache = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
        set_hypothesis_home_dir(Path(cache) / "hypothesis")


async def execute(url: str | URL, statement: str) -> None:
    engine = create_engine(url, poolclass=NullPool)
    try:
        async with engine.begin() as connection:
            await connection.execute(text(statement))
    finally:
        await engine.dispose()


async def _migrate(url: str) -> None:
    engine = create_engine(url, poolclass=NullPool)
    try:
        await upgrade_to_head(engine)
    finally:
        await engine.dispose()


@pytest.fixture(scope="session")
def migrated_database(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    """The URL of a database at the newest revision: a SQLite file, or a PostgreSQL schema."""
    server = os.environ.get("TEST_DATABASE_URL")
    if not server:
        path = tmp_path_factory.mktemp("migrated") / "test.db"
        url = f"sqlite+aiosqlite:///{path}"
        asyncio.run(_migrate(url))
        yield url
        return
    schema = f"test_{uuid.uuid4().hex}"
    asyncio.run(execute(server, f'CREATE SCHEMA "{schema}"'))
    in_schema = async_database_url(server).update_query_dict({"options": f"-csearch_path={schema}"})
    try:
        url = in_schema.render_as_string(hide_password=False)
        asyncio.run(_migrate(url))
        yield url
    finally:
        asyncio.run(execute(server, f'DROP SCHEMA "{schema}" CASCADE'))


@pytest.fixture
def anyio_backend() -> str:
    return "asyncio"


async def empty_copy(migrated_database: str, directory: Path) -> str:
    """A migrated database with no rows: a copy of the SQLite file, or the schema emptied."""
    if migrated_database.startswith("sqlite"):
        source = migrated_database.removeprefix("sqlite+aiosqlite:///")
        shutil.copyfile(source, directory / "test.db")
        return f"sqlite+aiosqlite:///{directory / 'test.db'}"
    await execute(migrated_database, "TRUNCATE items, users RESTART IDENTITY")
    return migrated_database


@pytest.fixture
async def database_url(migrated_database: str, tmp_path: Path) -> str:
    """A migrated database with no rows, for one test."""
    return await empty_copy(migrated_database, tmp_path)


@pytest.fixture
def settings(database_url: str) -> Settings:
    return settings_for(
        app_name="Test API",
        database_url=database_url,
        cors_origins=[],
        log_level="INFO",
        auto_migrate=False,
    )


@pytest.fixture
def password_hash() -> PasswordHash:
    """The app's hasher; a test may wrap it."""
    return CHEAP_HASH


@pytest.fixture
async def app(settings: Settings, password_hash: PasswordHash) -> AsyncIterator[FastAPI]:
    application = make_app(settings, password_hash)
    async with application.router.lifespan_context(application):
        yield application


@pytest.fixture
async def client(app: FastAPI) -> AsyncIterator[httpx.AsyncClient]:
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as test_client:
        yield test_client


@pytest.fixture
async def user_id(client: httpx.AsyncClient) -> int:
    """The id of ada@example.com, signed up."""
    return await sign_up(client, "ada@example.com")


@pytest.fixture
def auth(app: FastAPI, user_id: int) -> dict[str, str]:
    """The Authorization header of ada@example.com, with a token from the app's own token service
    (logging in is tested on its own; here it would only cost each test a request)."""
    security = app.state.security
    assert isinstance(security, Security)
    return bearer(security.tokens.token_for(user_id))
