"""The schema comes from the migrations alone; these tests fail when models and migrations drift."""

import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from alembic import command
from alembic.autogenerate import compare_metadata
from alembic.config import Config
from alembic.migration import MigrationContext
from sqlalchemy import inspect, text

from app.core.db import Database, create_db_engine
from app.core.settings import get_settings
from app.models import Base
from tests.conftest import fresh_database

ALEMBIC_INI = Path(__file__).resolve().parents[1] / "alembic.ini"


@pytest.fixture
def empty_database(tmp_path: Path) -> Iterator[str]:
    with fresh_database(tmp_path) as url:
        yield url


def test_migrations_match_the_models(empty_database: str) -> None:
    database = Database(empty_database)
    try:
        database.upgrade()
        with database.engine.connect() as connection:
            assert compare_metadata(MigrationContext.configure(connection), Base.metadata) == []
    finally:
        database.dispose()


def test_alembic_command_line_reads_the_settings(
    empty_database: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("DATABASE_URL", empty_database)
    get_settings.cache_clear()
    config = Config(str(ALEMBIC_INI))
    engine = create_db_engine(empty_database)
    try:
        command.upgrade(config, "head")
        assert {"users", "items"} <= set(inspect(engine).get_table_names())
        command.downgrade(config, "base")
        assert not {"users", "items"} & set(inspect(engine).get_table_names())
    finally:
        engine.dispose()
        get_settings.cache_clear()


def test_migrating_leaves_sqlites_own_locks_in_place(tmp_path: Path) -> None:
    """Closing any descriptor of a file drops every POSIX lock the process holds on it. The
    migration lock's descriptor must not take SQLite's with it: without the shared lock of an
    open connection, another process closing the database deletes the WAL under it."""
    path = tmp_path / "app.db"
    database = Database(f"sqlite:///{path}")
    try:
        database.upgrade()
        with database.engine.begin() as connection:
            connection.execute(
                text("INSERT INTO users (email, password_hash) VALUES ('a@example.com', 'x')")
            )
            connection.execute(
                text("INSERT INTO items (name, price_cents, owner_id) VALUES ('a', 1, 1)")
            )
        # The connection now waits in the pool, open; another process opens and closes.
        reader = f"import sqlite3; sqlite3.connect({str(path)!r}).execute('SELECT 1')"
        subprocess.run([sys.executable, "-c", reader], check=True)
        assert (tmp_path / "app.db-wal").exists()
    finally:
        database.dispose()
