"""Bringing the schema up to date with Alembic from inside the running app.

Alembic's commands are synchronous. They run here through `run_sync` on an async
connection, which is the one place in the app where synchronous database code runs; it
happens once, in the lifespan, before the first request is served.

Several server processes may start at once (`uvicorn --workers 4`): they take turns, so one
migrates and the others find the schema up to date. On PostgreSQL the turn is an advisory
lock held by the migration's transaction; on SQLite, an exclusive flock on the database file.
"""

import asyncio
import os
import sys
from collections.abc import AsyncGenerator, Awaitable, Callable
from contextlib import asynccontextmanager
from pathlib import Path

from alembic import command
from alembic.config import Config
from sqlalchemy import Connection, text
from sqlalchemy.ext.asyncio import AsyncEngine

from app.infrastructure.database import is_sqlite_in_memory

if sys.platform != "win32":
    import fcntl

PROJECT_ROOT = Path(__file__).resolve().parents[2]
# Any constant the app's other advisory locks do not use; the same in every process.
MIGRATION_LOCK_ID = 4_180_672_091_532_605_407


def alembic_config() -> Config:
    config = Config(str(PROJECT_ROOT / "alembic.ini"))
    # Found from this file, not from the working directory.
    config.set_main_option("script_location", str(PROJECT_ROOT / "migrations"))
    return config


def _upgrade(connection: Connection) -> None:
    config = alembic_config()
    # migrations/env.py runs on this connection instead of opening its own.
    config.attributes["connection"] = connection
    command.upgrade(config, "head")


@asynccontextmanager
async def _sqlite_file_lock(engine: AsyncEngine) -> AsyncGenerator[None]:
    """Hold an exclusive flock on the database file. SQLite locks with POSIX record locks,
    which on Linux neither see nor disturb a flock, so the file stays usable meanwhile."""
    url = engine.url
    # Windows has no flock: there, processes starting at once do not wait for each other.
    if sys.platform == "win32" or is_sqlite_in_memory(url) or url.database is None:
        yield
        return
    descriptor = os.open(url.database, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        # In a thread: another process may hold the lock for as long as its migration takes.
        await asyncio.to_thread(fcntl.flock, descriptor, fcntl.LOCK_EX)
        try:
            yield
        finally:
            # Closing a descriptor drops every POSIX lock this process holds on the file,
            # SQLite's included: no connection of ours may stay open past this point.
            await engine.dispose()
    finally:
        os.close(descriptor)


async def upgrade_to_head(
    engine: AsyncEngine, first: Callable[[], Awaitable[None]] | None = None
) -> None:
    """Apply every migration the database does not have yet, one process at a time.

    FIRST, when given, runs in this process's turn before the migration connects: on a new
    SQLite file the first connection switches the file to WAL, and a process connecting
    while that happens gets "database is locked" at once, without waiting.
    """
    if engine.dialect.name == "sqlite":
        async with _sqlite_file_lock(engine):
            if first is not None:
                await first()
            async with engine.begin() as connection:
                await connection.run_sync(_upgrade)
        return
    if first is not None:
        await first()
    async with engine.begin() as connection:
        if engine.dialect.name == "postgresql":
            # Held until this transaction commits; the migration runs inside it.
            await connection.execute(
                text("SELECT pg_advisory_xact_lock(:key)"), {"key": MIGRATION_LOCK_ID}
            )
        await connection.run_sync(_upgrade)
