"""The schema comes from the migrations alone; they must match the models."""

import os
import subprocess
import sys
from pathlib import Path

from alembic.autogenerate import compare_metadata
from alembic.migration import MigrationContext
from sqlalchemy import inspect, text

from app.infrastructure.database import Database
from app.infrastructure.models import Base

ROOT = Path(__file__).resolve().parent.parent


def drift(database: Database) -> list[object]:
    with database.engine.connect() as connection:
        differences: list[object] = compare_metadata(
            MigrationContext.configure(connection), Base.metadata
        )
    return differences


def test_migrations_build_exactly_the_models(database_url: str) -> None:
    database = Database(database_url)
    try:
        database.upgrade()
        # A model changed without a migration (or the reverse) shows up here; write the
        # missing migration with `alembic revision --autogenerate -m "..."`.
        assert drift(database) == []
        database.upgrade()  # at head already: nothing to do
        assert drift(database) == []
    finally:
        database.dispose()


def test_a_missing_migration_is_noticed(database_url: str) -> None:
    database = Database(database_url)
    try:
        assert drift(database) != []
    finally:
        database.dispose()


def test_the_command_line_upgrades_and_downgrades(database_url: str) -> None:
    def alembic(*args: str) -> None:
        subprocess.run(
            [sys.executable, "-m", "alembic", *args],
            cwd=ROOT,
            env={**os.environ, "DATABASE_URL": database_url},
            check=True,
            capture_output=True,
        )

    database = Database(database_url)
    try:
        alembic("upgrade", "head")
        assert {"users", "items"} <= set(inspect(database.engine).get_table_names())
        alembic("downgrade", "base")
        assert not {"users", "items"} & set(inspect(database.engine).get_table_names())
    finally:
        database.dispose()


def test_migrating_leaves_sqlites_own_locks_in_place(tmp_path: Path) -> None:
    """Closing any descriptor of a file drops every POSIX lock the process holds on it. The
    migration lock's descriptor must not take SQLite's with it: without the shared lock of an
    open connection, another process closing the database deletes the WAL under it."""
    path = tmp_path / "app.db"
    database = Database(f"sqlite:///{path}")
    try:
        database.upgrade()
        with database.engine.begin() as connection:
            connection.execute(text("INSERT INTO users (email, password_hash) VALUES ('a', 'h')"))
            connection.execute(
                text("INSERT INTO items (name, price_cents, owner_id) VALUES ('a', 1, 1)")
            )
        # The connection now waits in the pool, open; another process opens and closes.
        reader = f"import sqlite3; sqlite3.connect({str(path)!r}).execute('SELECT 1')"
        subprocess.run([sys.executable, "-c", reader], check=True)
        assert (tmp_path / "app.db-wal").exists()
    finally:
        database.dispose()
