"""Engine, sessions and migrations of the configured database."""

import os
import sys
from collections.abc import Generator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from alembic import command
from alembic.config import Config
from sqlalchemy import URL, Engine, create_engine, event, make_url, text
from sqlalchemy.exc import DBAPIError, InterfaceError, OperationalError
from sqlalchemy.exc import TimeoutError as PoolTimeoutError
from sqlalchemy.orm import sessionmaker

from app.core.startup import StartupError

if sys.platform != "win32":
    import fcntl

ALEMBIC_INI = Path(__file__).resolve().parents[2] / "alembic.ini"
# Any constant: every process of the app takes this PostgreSQL advisory lock to migrate.
MIGRATION_LOCK_KEY = 7_106_432_214_539_129_877
# Errors that mean the database cannot be reached or cannot serve right now, as opposed to
# a fault in a query. DBAPIError counts too when it reports a lost connection.
UNAVAILABLE_ERRORS = (OperationalError, InterfaceError, PoolTimeoutError)
# 40 connections at most: 40 is AnyIO's default count of worker threads, which run the sync
# routes, so a thread that holds no connection never waits for the pool.
POOL_SIZE: dict[str, Any] = {"pool_size": 5, "max_overflow": 35}


def is_unavailable(error: BaseException) -> bool:
    if isinstance(error, UNAVAILABLE_ERRORS):
        return True
    return isinstance(error, DBAPIError) and error.connection_invalidated


def _is_memory(url: URL) -> bool:
    return url.database in (None, "", ":memory:") or url.query.get("mode") == "memory"


def _set_sqlite_pragmas(dbapi_connection: Any, *, wal: bool) -> None:
    cursor = dbapi_connection.cursor()
    try:
        # The busy timeout first: switching to WAL waits for other connections' locks.
        cursor.execute("PRAGMA busy_timeout=30000")
        if wal:
            # Readers no longer block the writer, nor the writer the readers.
            cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA synchronous=NORMAL")
        cursor.execute("PRAGMA foreign_keys=ON")
    finally:
        cursor.close()


def _require_utf8(dbapi_connection: Any, _: object) -> None:
    """Refuse a PostgreSQL database whose encoding is not UTF8 (e.g. SQL_ASCII, which a default
    initdb on a minimal system makes): its text comes back as bytes, and it stores any bytes."""
    info = getattr(dbapi_connection, "info", None)
    encoding = None if info is None else info.parameter_status("server_encoding")
    if encoding is not None and encoding != "UTF8":
        dbapi_connection.close()
        raise StartupError(f"Database encoding is {encoding}; the app needs UTF8")


def create_db_engine(url: str) -> Engine:
    parsed = make_url(url)
    if parsed.get_backend_name() != "sqlite":
        # Replace connections the server closed while they sat in the pool, so service
        # resumes by itself once a restarted database answers again.
        engine = create_engine(parsed, pool_pre_ping=True, **POOL_SIZE)
        if parsed.get_backend_name() == "postgresql":
            # First among the listeners: SQLAlchemy's own first look at the server cannot
            # read a database that is not UTF8.
            event.listen(engine, "connect", _require_utf8, insert=True)
        return engine
    memory = _is_memory(parsed)
    # A route's thread may not be the one that opened the connection; writers wait up to
    # 30 s for each other (pysqlite's own default is 5 s).
    connect_args = {"check_same_thread": False, "timeout": 30}
    # An in-memory database lives in its connections: SQLAlchemy keeps one per thread.
    engine = create_engine(parsed, connect_args=connect_args, **({} if memory else POOL_SIZE))

    @event.listens_for(engine, "connect")
    def on_connect(dbapi_connection: Any, _: object) -> None:
        # On every new connection: these settings belong to the connection, not the file.
        _set_sqlite_pragmas(dbapi_connection, wal=not memory)

    return engine


class Database:
    """One engine and its session factory. Creating it opens no connection."""

    def __init__(self, url: str) -> None:
        self.engine = create_db_engine(url)
        # Objects stay readable after their session commits and closes.
        self.sessions = sessionmaker(self.engine, expire_on_commit=False)

    def check_reachable(self) -> None:
        """Connect once; raise StartupError naming the database (password hidden) if that fails."""
        try:
            with self.engine.connect():
                pass
        except (DBAPIError, PoolTimeoutError) as error:
            if not is_unavailable(error):
                raise
            shown = self.engine.url.render_as_string(hide_password=True)
            raise StartupError(f"Database unreachable: {shown}") from None

    def upgrade(self) -> None:
        """Run `alembic upgrade head` in one transaction, one process at a time; raise
        StartupError naming the database when it cannot be reached.

        The first connection is made in this process's turn too: on a new SQLite file it
        switches the file to WAL, and a process starting beside it must not meet the file
        half switched, where SQLite answers "database is locked" without waiting."""
        config = Config(str(ALEMBIC_INI))
        with _file_lock(self.engine):
            self.check_reachable()
            with self.engine.begin() as connection:
                if connection.dialect.name == "postgresql":
                    # Held until the transaction ends: the other workers wait here, then
                    # find the schema up to date.
                    connection.execute(
                        text("SELECT pg_advisory_xact_lock(:key)"), {"key": MIGRATION_LOCK_KEY}
                    )
                # migrations/env.py uses this connection instead of making its own engine.
                config.attributes["connection"] = connection
                command.upgrade(config, "head")

    def dispose(self) -> None:
        self.engine.dispose()


@contextmanager
def _file_lock(engine: Engine) -> Generator[None, None, None]:
    """Hold an exclusive flock on a SQLite database file; nothing for other databases.

    SQLite's own locks are POSIX record locks, which do not interact with flock on Linux, so
    this lock only orders the processes that migrate. Windows has no flock: no lock there.
    """
    url = engine.url
    if sys.platform == "win32" or url.get_backend_name() != "sqlite" or _is_memory(url):
        yield
        return
    try:
        descriptor = os.open(str(url.database), os.O_RDWR | os.O_CREAT, 0o644)
    except OSError:
        # A path SQLite cannot open either: SQLite reports it when it tries (see upgrade).
        yield
        return
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        # Closing the descriptor releases the lock. Closing any descriptor of a file drops
        # every POSIX lock this process holds on it, SQLite's own included: close the pool's
        # connections first, so that none of them goes on without its locks.
        engine.dispose()
        os.close(descriptor)
