"""Engine, availability check and migrations for the configured database.

Errors that mean the database cannot answer now (refused or dropped connections, a
pool that timed out, a SQLite file that cannot be opened or stayed locked) leave this
adapter as the port's StorageUnavailable; every other error passes unchanged.
"""

import os
import sys
import threading
from collections.abc import Generator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from alembic import command
from alembic.config import Config
from sqlalchemy import URL, Engine, create_engine, event, text
from sqlalchemy.engine import make_url
from sqlalchemy.exc import DBAPIError, InterfaceError, OperationalError, SQLAlchemyError
from sqlalchemy.exc import TimeoutError as PoolTimeoutError
from sqlalchemy.pool import StaticPool

from app.core.ports import StorageUnavailable

# alembic.ini sits at the project's root, four levels above this file.
ALEMBIC_INI = Path(__file__).resolve().parents[4] / "alembic.ini"

# Seconds a SQLite writer waits for another one to finish before it gives up.
SQLITE_BUSY_TIMEOUT = 30
# Held by the process that migrates a PostgreSQL database; any constant will do, as long
# as every process of the app uses the same one.
MIGRATION_LOCK_KEY = 7_243_617_036_214_502_191


class UnsupportedDatabase(StorageUnavailable):
    """The database answers, but the app cannot work with it; the message says why."""


def is_unavailable(error: SQLAlchemyError) -> bool:
    """True for the errors that say the database cannot answer now, not that the
    statement was wrong: they make the port's StorageUnavailable."""
    if isinstance(error, OperationalError | InterfaceError | PoolTimeoutError):
        return True
    return isinstance(error, DBAPIError) and error.connection_invalidated


@contextmanager
def storage_errors() -> Generator[None, None, None]:
    """Turns the database's unavailability into the port's StorageUnavailable."""
    try:
        yield
    except SQLAlchemyError as error:
        if not is_unavailable(error):
            raise
        raise StorageUnavailable(type(error).__name__) from error


def display_url(url: str) -> str:
    """The URL with its password, if any, shown as ***."""
    return make_url(url).render_as_string(hide_password=True)


def is_memory(url: URL) -> bool:
    return url.get_backend_name() == "sqlite" and url.database in (None, "", ":memory:")


def create_database_engine(url: str) -> Engine:
    parsed = make_url(url)
    sqlite = parsed.get_backend_name() == "sqlite"
    # The pool hands a SQLite connection to whichever worker thread asks next.
    sqlite_connect_args = {"check_same_thread": False, "timeout": SQLITE_BUSY_TIMEOUT}
    if sqlite and is_memory(parsed):
        # One shared connection, or every new connection would see an empty database.
        engine = create_engine(url, connect_args=sqlite_connect_args, poolclass=StaticPool)
    else:
        # On a server, pool_pre_ping replaces connections it closed (a restart, say), so
        # service resumes by itself once the database is back.
        options: dict[str, Any] = (
            {"connect_args": sqlite_connect_args} if sqlite else {"pool_pre_ping": True}
        )
        # A request holds a connection only inside one repository call, which runs in one
        # of AnyIO's worker threads, 40 by default: with 5 + 35 connections a worker thread
        # never waits on the pool.
        engine = create_engine(url, pool_size=5, max_overflow=35, **options)
    if sqlite:
        event.listen(engine, "connect", _sqlite_pragmas(wal=not is_memory(parsed)))
    elif parsed.get_backend_name() == "postgresql":
        # First of all listeners: before SQLAlchemy itself reads from the connection.
        event.listen(engine, "connect", _require_utf8, insert=True)
    return engine


def _sqlite_pragmas(*, wal: bool) -> Any:
    def set_pragmas(dbapi_connection: Any, _record: Any) -> None:
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute(f"PRAGMA busy_timeout={SQLITE_BUSY_TIMEOUT * 1000}")
            if wal:
                # Readers and the one writer no longer block each other.
                cursor.execute("PRAGMA journal_mode=WAL")
            # Safe with WAL: a power cut may lose the last commits, never corrupt the file.
            cursor.execute("PRAGMA synchronous=NORMAL")
            cursor.execute("PRAGMA foreign_keys=ON")
        finally:
            cursor.close()

    return set_pragmas


def _require_utf8(dbapi_connection: Any, _record: Any) -> None:
    """Refuses a PostgreSQL database that does not store text as UTF-8.

    A database made by a default initdb on a system without a UTF-8 locale is SQL_ASCII:
    it hands text back as raw bytes and measures lengths in bytes, not characters.
    """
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
        dbapi_connection.close()
        raise UnsupportedDatabase(f"Database encoding is {encoding}; the app needs UTF8")


def check_database(engine: Engine) -> None:
    """Raises StorageUnavailable unless the database answers `SELECT 1`."""
    with storage_errors(), engine.connect() as connection:
        connection.execute(text("SELECT 1"))


def upgrade_to_head(engine: Engine) -> None:
    """Apply every migration the database does not have yet.

    Several processes of the app may start at once (`uvicorn --workers 4`): one migrates
    while the others wait for it, then find nothing left to do. Raises StorageUnavailable
    when the database cannot be reached.
    """
    config = Config(str(ALEMBIC_INI))
    # The application has configured logging already; env.py must leave it alone.
    config.attributes["configure_logging"] = False
    with storage_errors(), _sqlite_file_lock(engine.url), engine.begin() as connection:
        if connection.dialect.name == "postgresql":
            # Released when the migration's transaction ends.
            connection.execute(
                text("SELECT pg_advisory_xact_lock(:key)"), {"key": MIGRATION_LOCK_KEY}
            )
        config.attributes["connection"] = connection
        command.upgrade(config, "head")


@contextmanager
def _sqlite_file_lock(url: URL) -> Generator[None, None, None]:
    """Holds an exclusive flock on a SQLite database file while the block runs.

    SQLite's own locks are POSIX record locks, which do not interact with flock on
    Linux, so this lock serialises the migrating processes and nothing else. Without
    fcntl (Windows) there is no lock.
    """
    if url.get_backend_name() != "sqlite" or is_memory(url) or sys.platform == "win32":
        yield
        return
    import fcntl

    try:
        descriptor = _lock_descriptor(str(url.database))
    except OSError as error:
        raise StorageUnavailable(type(error).__name__) from error
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    try:
        yield
    finally:
        fcntl.flock(descriptor, fcntl.LOCK_UN)


# Descriptors of the SQLite files locked so far, by path; never closed. Closing any
# descriptor of a file drops every POSIX lock the process holds on it, SQLite's
# included: the shared lock each connection keeps on a WAL database would be gone, and
# another process closing its last connection would then delete the WAL from under
# this one's open connections, corrupting the database.
_lock_descriptors: dict[str, int] = {}
_lock_descriptors_guard = threading.Lock()


def _lock_descriptor(path: str) -> int:
    """A descriptor of the file at `path` (created if missing), open for good."""
    with _lock_descriptors_guard:
        descriptor = _lock_descriptors.get(path)
        if descriptor is None or os.fstat(descriptor).st_ino != _inode(path):
            # A file replaced since gets a descriptor of its own; the old one stays open.
            descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            _lock_descriptors[path] = descriptor
        return descriptor


def _inode(path: str) -> int | None:
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None
