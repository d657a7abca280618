"""The engine and sessions of the configured database, and its schema migrations."""

import os
import sys
import threading
from collections.abc import Generator
from contextlib import AbstractContextManager, contextmanager, nullcontext, suppress
from pathlib import Path
from typing import Any

from alembic import command
from alembic.config import Config
from sqlalchemy import Engine, create_engine, event, make_url, text
from sqlalchemy.engine import URL
from sqlalchemy.exc import DBAPIError, InterfaceError, OperationalError
from sqlalchemy.exc import TimeoutError as PoolTimeout
from sqlalchemy.orm import sessionmaker

from app.domain.errors import StorageUnavailable

if sys.platform != "win32":
    import fcntl

# migrations/ sits beside the app package, in the project's root.
MIGRATIONS = Path(__file__).resolve().parents[2] / "migrations"

# The key of the PostgreSQL advisory lock that lets one process at a time migrate. Any
# constant does, as long as every process of the app uses the same one.
MIGRATION_LOCK_KEY = 4_660_113_958_122_077_517

# SQLite waits this long for another connection's write lock before it gives up with
# "database is locked".
SQLITE_BUSY_TIMEOUT_S = 30


class DatabaseUnusable(Exception):
    """The app cannot start on this database: it cannot be reached, or it is set up in a way
    the app cannot work with. The message is one line saying which (never a password)."""


def is_unavailable(error: BaseException) -> bool:
    """True for the errors of a database that is down, unreachable or failing, rather than
    of a statement: refused or lost connections, an exhausted pool, a locked SQLite file."""
    if isinstance(error, OperationalError | InterfaceError | PoolTimeout):
        return True
    return isinstance(error, DBAPIError) and error.connection_invalidated


@contextmanager
def unavailable_as_storage_error() -> Generator[None]:
    """Turns a database that fails into StorageUnavailable, which the API answers with 503."""
    try:
        yield
    except Exception as error:
        if is_unavailable(error):
            raise StorageUnavailable(describe(error)) from error
        raise


def describe(error: BaseException) -> str:
    """The error's class and the first line of the driver's message: never a URL."""
    cause = error.orig if isinstance(error, DBAPIError) and error.orig is not None else error
    first_line = str(cause).strip().partition("\n")[0]
    return f"{type(error).__name__}: {first_line}" if first_line else type(error).__name__


def _is_sqlite_memory(url: URL) -> bool:
    return url.database in (None, "", ":memory:") or url.query.get("mode") == "memory"


def _set_sqlite_pragmas(journal: bool) -> Any:
    def on_connect(dbapi_connection: Any, connection_record: Any) -> None:
        cursor = dbapi_connection.cursor()
        try:
            # Waiting for the write lock comes first, so the statements below wait too.
            cursor.execute(f"PRAGMA busy_timeout = {SQLITE_BUSY_TIMEOUT_S * 1000}")
            if journal:
                # Readers no longer block the writer, nor the writer the readers.
                cursor.execute("PRAGMA journal_mode = WAL")
                # In WAL mode, safe against corruption; a power cut may lose the last commits.
                cursor.execute("PRAGMA synchronous = NORMAL")
            cursor.execute("PRAGMA foreign_keys = ON")
        finally:
            cursor.close()

    return on_connect


def _require_utf8(dbapi_connection: Any, connection_record: Any) -> None:
    # A PostgreSQL database made as SQL_ASCII (what initdb makes where no UTF-8 locale is
    # set) hands text over as bytes and counts a VARCHAR's length in bytes: refuse it before
    # anything else talks to it, SQLAlchemy's own set-up included.
    cursor = dbapi_connection.cursor()
    try:
        cursor.execute("SHOW server_encoding")
        encoding = cursor.fetchone()[0]
    finally:
        cursor.close()
        dbapi_connection.rollback()
    if isinstance(encoding, bytes):
        encoding = encoding.decode("ascii", "replace")
    if encoding != "UTF8":
        # SQLAlchemy does not close a connection that its connect listeners refuse.
        dbapi_connection.close()
        raise StorageUnavailable(f"Database encoding is {encoding}; the app needs UTF8")


def create_db_engine(url: str) -> Engine:
    parsed = make_url(url)
    options: dict[str, Any] = {}
    memory = parsed.get_backend_name() == "sqlite" and _is_sqlite_memory(parsed)
    if not memory:
        # Sync routes run in AnyIO's worker threads, 40 by default: with 5 + 35 connections
        # a thread never waits for the pool, so a request never waits out pool_timeout.
        options.update(pool_size=5, max_overflow=35)
    if parsed.get_backend_name() == "sqlite":
        options["connect_args"] = {
            # FastAPI runs a request's sync dependencies and its route in worker threads,
            # so a session may move from one thread to another.
            "check_same_thread": False,
            "timeout": SQLITE_BUSY_TIMEOUT_S,
        }
    else:
        # Replace connections the server closed while they sat in the pool, such as after
        # a restart of the database: service resumes by itself.
        options["pool_pre_ping"] = True
    engine = create_engine(url, **options)
    if parsed.get_backend_name() == "sqlite":
        event.listen(engine, "connect", _set_sqlite_pragmas(journal=not memory))
    elif parsed.get_backend_name() == "postgresql":
        # First among the listeners: SQLAlchemy's own first query fails on such a database.
        event.listen(engine, "connect", _require_utf8, insert=True)
    return engine


class Database:
    """One engine and its session factory. Creating it opens no connection."""

    def __init__(self, url: str) -> None:
        self.engine = create_db_engine(url)
        # Objects stay readable after their session commits and closes.
        self.sessions = sessionmaker(self.engine, expire_on_commit=False)
        # SQLite lets one connection write at a time; the others wait in its busy handler,
        # which polls with growing sleeps, so under load a few writes wait for seconds. The
        # writers of this process queue on a lock instead, which hands over at once.
        # Other processes on the same file still wait in the busy handler.
        self.write_lock: AbstractContextManager[object] = (
            threading.Lock() if self.engine.url.get_backend_name() == "sqlite" else nullcontext()
        )

    def check(self) -> None:
        """Run a query; raises StorageUnavailable when the database does not answer."""
        with unavailable_as_storage_error(), self.engine.connect() as connection:
            connection.execute(text("SELECT 1"))

    def upgrade(self) -> None:
        """Bring the schema to the newest migration (alembic upgrade head).

        Several processes starting at once (`uvicorn --workers 4`) take turns: one migrates,
        the others wait for it and then find the schema up to date. Raises
        DatabaseUnusable when the database cannot be reached or cannot be used.
        """
        config = Config()
        config.set_main_option("script_location", str(MIGRATIONS))
        try:
            with self._file_lock(), self.engine.begin() as connection:
                if connection.dialect.name == "postgresql":
                    # Held until this transaction ends.
                    connection.execute(
                        text("SELECT pg_advisory_xact_lock(:key)"), {"key": MIGRATION_LOCK_KEY}
                    )
                # migrations/env.py runs on this connection instead of making its own.
                config.attributes["connection"] = connection
                command.upgrade(config, "head")
        except StorageUnavailable as error:
            raise DatabaseUnusable(str(error)) from error
        except Exception as error:
            if is_unavailable(error):
                raise DatabaseUnusable(
                    f"Database unreachable: {self.engine.url.render_as_string(hide_password=True)}"
                ) from error
            raise

    @contextmanager
    def _file_lock(self) -> Generator[None]:
        """An exclusive lock on the SQLite database file itself, held while the block runs.

        SQLite's own locks are POSIX record locks, which on Linux do not interact with
        flock(): the two do not get in each other's way.
        """
        url = self.engine.url
        fd: int | None = None
        # Not for a database in memory (nothing to share), nor a file: URI, whose path only
        # SQLite reads; no flock() on Windows, where processes starting at once may clash.
        lockable = url.get_backend_name() == "sqlite" and not _is_sqlite_memory(url)
        if sys.platform != "win32" and lockable and not url.query.get("uri"):
            # A path SQLite cannot open either is reported by SQLite when it tries.
            with suppress(OSError):
                fd = os.open(str(url.database), os.O_RDWR | os.O_CREAT, 0o644)
        try:
            if sys.platform != "win32" and fd is not None:
                fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            if fd is not None:
                # Closing any descriptor of a file drops every POSIX lock this process holds
                # on it, SQLite's own included: close the pool's connections first, so that
                # none of them goes on without its locks.
                self.engine.dispose()
                os.close(fd)

    def dispose(self) -> None:
        self.engine.dispose()
