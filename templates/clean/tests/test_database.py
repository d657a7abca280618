"""The database set-up: SQLite connections ready for concurrent writers, and start-up
migrations that several processes can run at once."""

import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from sqlalchemy import inspect

from app.infrastructure.database import Database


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
