"""The engine as the app configures it: SQLite's settings, and migrations started at once."""

import asyncio
import os
import uuid
from collections.abc import AsyncIterator
from pathlib import Path

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.pool import NullPool

from app.core.startup import StartupAborted
from app.infrastructure.database import async_database_url, create_engine
from app.infrastructure.migrations import upgrade_to_head
from tests.conftest import execute, make_app, settings_for

pytestmark = pytest.mark.anyio


@pytest.mark.parametrize(("in_memory", "journal"), [(False, "wal"), (True, "memory")])
async def test_every_sqlite_connection_gets_the_pragmas(
    tmp_path: Path, in_memory: bool, journal: str
) -> None:
    url = "sqlite+aiosqlite://" if in_memory else f"sqlite+aiosqlite:///{tmp_path / 'app.db'}"
    engine = create_engine(url)
    names = ("journal_mode", "synchronous", "foreign_keys", "busy_timeout")
    try:
        # Two connections at once: a file database gets a new one for the second.
        async with engine.connect() as first, engine.connect() as second:
            for connection in (first, second):
                values = [(await connection.execute(text(f"PRAGMA {n}"))).scalar() for n in names]
                # synchronous=1 is NORMAL.
                assert values == [journal, 1, 1, 30000]
    finally:
        await engine.dispose()


@pytest.fixture
async def empty_database_url(tmp_path: Path) -> AsyncIterator[str]:
    """A database with no tables at all: a new SQLite file, or a new PostgreSQL schema."""
    server = os.environ.get("TEST_DATABASE_URL")
    if not server:
        yield f"sqlite+aiosqlite:///{tmp_path / 'fresh.db'}"
        return
    schema = f"test_{uuid.uuid4().hex}"
    await execute(server, f'CREATE SCHEMA "{schema}"')
    url = async_database_url(server).update_query_dict({"options": f"-csearch_path={schema}"})
    try:
        yield url.render_as_string(hide_password=False)
    finally:
        await execute(server, f'DROP SCHEMA "{schema}" CASCADE')


async def test_migrations_started_at_once_take_turns(empty_database_url: str) -> None:
    # As several server processes do at start-up: each has its own engine.
    engines = [create_engine(empty_database_url, poolclass=NullPool) for _ in range(8)]
    try:
        await asyncio.gather(*(upgrade_to_head(engine) for engine in engines))
        async with engines[0].connect() as connection:
            tables = await connection.run_sync(lambda c: set(inspect(c).get_table_names()))
            version = await connection.execute(text("SELECT version_num FROM alembic_version"))
            assert tables == {"alembic_version", "users", "items"}
            assert version.scalars().all() == ["0001"]
    finally:
        for engine in engines:
            await engine.dispose()


@pytest.mark.skipif(
    not os.environ.get("TEST_DATABASE_URL"), reason="needs a PostgreSQL server (TEST_DATABASE_URL)"
)
async def test_start_up_refuses_a_database_that_is_not_utf8(
    caplog: pytest.LogCaptureFixture,
) -> None:
    server = async_database_url(os.environ["TEST_DATABASE_URL"])
    name = f"test_ascii_{uuid.uuid4().hex}"
    admin = create_engine(server, poolclass=NullPool, isolation_level="AUTOCOMMIT")

    async def run(statement: str) -> None:
        async with admin.connect() as connection:
            await connection.execute(text(statement))

    # What a default initdb makes on a system without a UTF-8 locale.
    await run(
        f"CREATE DATABASE {name} ENCODING 'SQL_ASCII' TEMPLATE template0 "
        "LC_COLLATE 'C' LC_CTYPE 'C'"
    )
    try:
        url = server.set(database=name).render_as_string(hide_password=False)
        app = make_app(settings_for(database_url=url))
        with pytest.raises(StartupAborted):
            async with app.router.lifespan_context(app):
                pass  # pragma: no cover - the lifespan must not get here
        assert [record.getMessage() for record in caplog.records] == [
            "Database encoding is SQL_ASCII; the app needs UTF8"
        ]
    finally:
        await run(f"DROP DATABASE {name}")
        await admin.dispose()
