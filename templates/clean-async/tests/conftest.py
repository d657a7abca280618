"""Fixtures: an empty, migrated database per test, the app with its lifespan running, a client.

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

import httpx
import pytest
from fastapi import FastAPI
from hypothesis.configuration import set_hypothesis_home_dir
from sqlalchemy import URL, text
from sqlalchemy.pool import NullPool

from app.core.settings import Settings
from app.infrastructure.database import async_database_url, create_engine
from app.infrastructure.migrations import upgrade_to_head
from app.main import create_app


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


@pytest.fixture
async def database_url(migrated_database: str, tmp_path: Path) -> str:
    """A migrated database with no rows, for one test."""
    if migrated_database.startswith("sqlite"):
        source = migrated_database.removeprefix("sqlite+aiosqlite:///")
        shutil.copyfile(source, tmp_path / "test.db")
        return f"sqlite+aiosqlite:///{tmp_path / 'test.db'}"
    await execute(migrated_database, "TRUNCATE items RESTART IDENTITY")
    return migrated_database


@pytest.fixture
def settings(database_url: str) -> Settings:
    return Settings(
        app_name="Test API",
        database_url=database_url,
        cors_origins=[],
        log_level="INFO",
        auto_migrate=False,
    )


@pytest.fixture
async def app(settings: Settings) -> AsyncIterator[FastAPI]:
    application = create_app(settings)
    async with application.router.lifespan_context(application):
        yield application


@pytest.fixture
async def client(app: FastAPI) -> AsyncIterator[httpx.AsyncClient]:
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as test_client:
        yield test_client
