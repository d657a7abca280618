"""The async engine and sessions for the configured database (SQLite unless told otherwise)."""

import asyncio
import logging
from typing import Any

from sqlalchemy import URL, event, make_url, text
from sqlalchemy.exc import DBAPIError, InterfaceError, OperationalError
from sqlalchemy.exc import TimeoutError as PoolTimeoutError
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
# How long a SQLite connection waits for another one's write lock before it gives up.
SQLITE_BUSY_TIMEOUT_SECONDS = 30

# The driver each database gets when its URL names none: both talk asyncio.
ASYNC_DRIVERS = {"sqlite": "sqlite+aiosqlite", "postgresql": "postgresql+psycopg"}


class DatabaseEncodingError(Exception):
    """The PostgreSQL database does not store text as UTF-8.

    A database made as SQL_ASCII (a default initdb on a system without a UTF-8 locale) hands
    text back as bytes and measures its length in bytes: the app refuses to use it.
    """

    def __init__(self, encoding: str) -> None:
        super().__init__(f"Database encoding is {encoding}; the app needs UTF8")
        self.encoding = encoding


# What SQLAlchemy raises when the database cannot be used at all, as opposed to a statement
# it refused: no connection, a connection that broke, no free connection in the pool; and a
# database the app cannot work with.
UNAVAILABLE_ERRORS: tuple[type[Exception], ...] = (
    DBAPIError,
    PoolTimeoutError,
    DatabaseEncodingError,
)


def is_unavailable(error: BaseException) -> bool:
    """The error says the database is unreachable or failing, not that a statement was wrong."""
    if isinstance(error, PoolTimeoutError | DatabaseEncodingError | OSError | TimeoutError):
        return True
    if isinstance(error, DBAPIError):
        return isinstance(error, OperationalError | InterfaceError) or error.connection_invalidated
    return False


def error_names(error: BaseException) -> str:
    """The error's class and the driver's, as logged: a driver's message may quote the
    server's address and more, and a warning per failed request needs no traceback."""
    name = type(error).__name__
    if isinstance(error, DBAPIError) and error.orig is not None:
        return f"{name} ({type(error.orig).__module__}.{type(error.orig).__name__})"
    return name


def async_database_url(url: str | URL) -> URL:
    """The URL with an asyncio driver: "sqlite://" gets aiosqlite, "postgresql://" psycopg."""
    parsed = make_url(url)
    driver = ASYNC_DRIVERS.get(parsed.drivername)
    return parsed if driver is None else parsed.set(drivername=driver)


def masked(url: str | URL) -> str:
    """The URL as it may be logged: its password, if any, written as ***."""
    return make_url(url).render_as_string(hide_password=True)


def is_sqlite_in_memory(url: URL) -> bool:
    return url.database in (None, "", ":memory:") or url.query.get("mode") == "memory"


def _sqlite_pragmas(in_memory: bool) -> Any:
    def on_connect(dbapi_connection: Any, _record: Any) -> None:
        # Set on every new connection: only the journal mode is kept in the file itself.
        # WAL lets reads go on while one connection writes, and with synchronous=NORMAL a
        # commit no longer waits for the disk (a power cut can lose the last commits, never
        # corrupt the file). A writer waits its turn for up to the busy timeout.
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute(f"PRAGMA busy_timeout={SQLITE_BUSY_TIMEOUT_SECONDS * 1000}")
            if not in_memory:
                cursor.execute("PRAGMA journal_mode=WAL")
            cursor.execute("PRAGMA synchronous=NORMAL")
            cursor.execute("PRAGMA foreign_keys=ON")
        finally:
            cursor.close()

    return on_connect


def _require_utf8(dbapi_connection: Any, _record: Any) -> None:
    # Before SQLAlchemy's own first queries, which fail obscurely on text that comes as bytes.
    info = dbapi_connection.driver_connection.info
    encoding = info.parameter_status("server_encoding")
    if encoding != "UTF8":
        dbapi_connection.close()
        raise DatabaseEncodingError(str(encoding))


def create_engine(url: str | URL, **options: Any) -> AsyncEngine:
    parsed = async_database_url(url)
    if parsed.get_backend_name() != "sqlite":
        # A connection the server has dropped is replaced before a request gets it.
        options.setdefault("pool_pre_ping", True)
        engine = create_async_engine(parsed, **options)
        if parsed.get_backend_name() == "postgresql":
            event.listen(engine.sync_engine, "connect", _require_utf8, insert=True)
        return engine
    in_memory = is_sqlite_in_memory(parsed)
    if in_memory:
        # One shared connection, or every new connection would see an empty database.
        options.setdefault("poolclass", StaticPool)
    elif "poolclass" not in options:
        # WAL lets reads run beside the one write SQLite allows at a time; a few connections
        # are enough for that, and more would only compete for this process's time.
        options.setdefault("pool_size", 5)
        options.setdefault("max_overflow", 0)
    options.setdefault("connect_args", {"timeout": SQLITE_BUSY_TIMEOUT_SECONDS})
    engine = create_async_engine(parsed, **options)
    event.listen(engine.sync_engine, "connect", _sqlite_pragmas(in_memory))
    return engine


class Database:
    """The engine and its session factory; made in the app's lifespan, closed at its end."""

    def __init__(self, url: str | URL) -> None:
        self.url = async_database_url(url)
        self.engine = create_engine(self.url)
        # Attributes stay readable after a commit: reloading them would be hidden I/O.
        self.sessions = async_sessionmaker(self.engine, expire_on_commit=False)

    def session(self) -> AsyncSession:
        return self.sessions()

    async def check(self) -> None:
        """Run one query; raises what the driver raises when the database does not answer."""
        async with asyncio.timeout(READY_TIMEOUT), self.engine.connect() as connection:
            await connection.execute(text("SELECT 1"))

    async def is_ready(self) -> bool:
        try:
            await self.check()
        except Exception as error:
            if not is_unavailable(error):
                raise
            logger.warning("Database not ready: %s", error_names(error))
            return False
        return True

    async def dispose(self) -> None:
        await self.engine.dispose()
