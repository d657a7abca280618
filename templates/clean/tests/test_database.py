"""The database set-up: SQLite connections ready for concurrent writers, start-up
migrations that several processes can run at once, and a PostgreSQL database the app
cannot use refused in one line."""

import threading
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import create_engine, inspect, make_url, text
from sqlalchemy.pool import NullPool

from app.infrastructure.database import Database, DatabaseUnusable
from app.main import create_app
from tests.conftest import TEST_DATABASE_URL, make_settings


@pytest.mark.parametrize(
    ("name", "journal_mode", "synchronous"),
    [
        # synchronous 1 is NORMAL, 2 FULL (SQLite's default, left alone without WAL).
        ("app.db", "wal", 1),
        (":memory:", "memory", 2),
    ],
)
def test_every_sqlite_connection_is_set_up(
    tmp_path: Path, name: str, journal_mode: str, synchronous: int
) -> None:
    path = name if name == ":memory:" else str(tmp_path / name)
    database = Database(f"sqlite:///{path}")
    try:
        with database.engine.connect() as connection:
            found = {
                pragma: connection.exec_driver_sql(f"PRAGMA {pragma}").scalar()
                for pragma in ("journal_mode", "synchronous", "foreign_keys", "busy_timeout")
            }
    finally:
        database.dispose()
    assert found == {
        "journal_mode": journal_mode,
        "synchronous": synchronous,
        "foreign_keys": 1,
        "busy_timeout": 30_000,
    }


def test_concurrent_upgrades_of_a_fresh_database_all_succeed(database_url: str) -> None:
    # As `uvicorn --workers 4` starts: every process migrates at once; one does the work,
    # the others wait for it and find nothing left to do.
    databases = [Database(database_url) for _ in range(6)]
    start = threading.Barrier(len(databases))

    def upgrade(database: Database) -> None:
        start.wait()
        database.upgrade()

    try:
        with ThreadPoolExecutor(max_workers=len(databases)) as pool:
            list(pool.map(upgrade, databases))
        assert "items" in inspect(databases[0].engine).get_table_names()
    finally:
        for database in databases:
            database.dispose()


@pytest.mark.skipif(TEST_DATABASE_URL is None, reason="needs PostgreSQL (TEST_DATABASE_URL)")
def test_a_postgresql_database_that_is_not_utf8_is_refused() -> None:
    # What initdb makes on a system without a UTF-8 locale.
    assert TEST_DATABASE_URL is not None
    name = f"test_ascii_{uuid.uuid4().hex[:12]}"
    admin = create_engine(TEST_DATABASE_URL, isolation_level="AUTOCOMMIT", poolclass=NullPool)
    with admin.connect() as connection:
        connection.execute(
            text(
                f'CREATE DATABASE "{name}" TEMPLATE template0'
                " ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'"
            )
        )
    url = make_url(TEST_DATABASE_URL).set(database=name).render_as_string(hide_password=False)
    line = "Database encoding is SQL_ASCII; the app needs UTF8"
    try:
        with (
            pytest.raises(DatabaseUnusable, match=f"^{line}$"),
            TestClient(create_app(make_settings(url))),
        ):
            pass
        with TestClient(create_app(make_settings(url, auto_migrate=False))) as client:
            response = client.get("/health/ready")
            assert (response.status_code, response.json()) == (
                503,
                {"detail": "Database unavailable"},
            )
    finally:
        with admin.connect() as connection:
            connection.execute(text(f'DROP DATABASE "{name}"'))
        admin.dispose()
