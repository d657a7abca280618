"""The async engine and sessions for the configured database (SQLite unless told otherwise)."""

import asyncio
import logging
from typing import Any

from sqlalchemy import URL, make_url, text
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.ext.asyncio import (
    AsyncEngine,
    AsyncSession,
    async_sessionmaker,
    create_async_engine,
)
from sqlalchemy.pool import StaticPool

logger = logging.getLogger(__name__)

# A database that does not answer a query within this many seconds counts as down.
READY_TIMEOUT = 5.0

# The driver each database gets when its URL names none: both talk asyncio.
ASYNC_DRIVERS = {"sqlite": "sqlite+aiosqlite", "postgresql": "postgresql+psycopg"}


def async_database_url(url: str | URL) -> URL:
    """The URL with an asyncio driver: "sqlite://" gets aiosqlite, "postgresql://" psycopg."""
    parsed = make_url(url)
    driver = ASYNC_DRIVERS.get(parsed.drivername)
    return parsed if driver is None else parsed.set(drivername=driver)


def create_engine(url: str | URL, **options: Any) -> AsyncEngine:
    parsed = async_database_url(url)
    if parsed.get_backend_name() != "sqlite":
        # A connection the server has dropped is replaced before a request gets it.
        options.setdefault("pool_pre_ping", True)
    elif parsed.database in (None, "", ":memory:"):
        # One shared connection, or every new connection would see an empty database.
        options.setdefault("poolclass", StaticPool)
    elif "poolclass" not in options:
        # SQLite lets one connection write at a time and makes the others poll for the lock;
        # under many concurrent requests a poller can miss its turn until it times out
        # ("database is locked"). One connection, handed from request to request in
        # turn, never waits on a lock. Its timeout covers other processes on the file.
        options.setdefault("pool_size", 1)
        options.setdefault("max_overflow", 0)
        options.setdefault("connect_args", {"timeout": 30})
    return create_async_engine(parsed, **options)


class Database:
    """The engine and its session factory; made in the app's lifespan, closed at its end."""

    def __init__(self, url: str | URL) -> None:
        self.engine = create_engine(url)
        # Attributes stay readable after a commit: reloading them would be hidden I/O.
        self.sessions = async_sessionmaker(self.engine, expire_on_commit=False)

    def session(self) -> AsyncSession:
        return self.sessions()

    async def is_ready(self) -> bool:
        try:
            async with asyncio.timeout(READY_TIMEOUT), self.engine.connect() as connection:
                await connection.execute(text("SELECT 1"))
        except (SQLAlchemyError, OSError, TimeoutError) as error:
            logger.warning("database not ready: %s", error)
            return False
        return True

    async def dispose(self) -> None:
        await self.engine.dispose()
