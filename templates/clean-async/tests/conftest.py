"""Fixtures: a fresh database per test, the app with its lifespan running, a client.

Tests run on a new SQLite file in the test's temporary directory. With TEST_DATABASE_URL
set (a PostgreSQL URL), each test gets a schema of its own on that server instead, made
before the test and dropped after it, so runs never see each other's rows.
"""

import os
import uuid
from collections.abc import AsyncIterator
from pathlib import Path

import httpx
import pytest
from fastapi import FastAPI
from hypothesis.configuration import set_hypothesis_home_dir
from sqlalchemy import text
from sqlalchemy.pool import NullPool

from app.core.settings import Settings
from app.infrastructure.database import async_database_url, create_engine
from app.main import create_app


@pytest.fixture(autouse=True, scope="session")
def hypothesis_storage() -> None:
    # Hypothesis keeps caches (tables of Unicode characters, slow to build) under
    # .hypothesis/ in the working directory. They go to the user's cache directory instead:
    # the project tree stays as it was, and the next run starts faster.
    if not os.environ.get("HYPOTHESIS_STORAGE_DIRECTORY"):
        cache = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
        set_hypothesis_home_dir(Path(cache) / "hypothesis")


@pytest.fixture
def anyio_backend() -> str:
    return "asyncio"


@pytest.fixture
async def database_url(tmp_path: Path) -> AsyncIterator[str]:
    server = os.environ.get("TEST_DATABASE_URL")
    if not server:
        yield f"sqlite+aiosqlite:///{tmp_path / 'test.db'}"
        return
    schema = f"test_{uuid.uuid4().hex}"
    admin = create_engine(server, poolclass=NullPool)
    async with admin.begin() as connection:
        await connection.execute(text(f'CREATE SCHEMA "{schema}"'))
    url = async_database_url(server).update_query_dict({"options": f"-csearch_path={schema}"})
    try:
        yield url.render_as_string(hide_password=False)
    finally:
        async with admin.begin() as connection:
            await connection.execute(text(f'DROP SCHEMA "{schema}" CASCADE'))
        await admin.dispose()


@pytest.fixture
def settings(database_url: str) -> Settings:
    return Settings(
        app_name="Test API",
        database_url=database_url,
        cors_origins=[],
        log_level="INFO",
        auto_migrate=True,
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
