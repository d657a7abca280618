"""The schema comes from the migrations alone; these tests keep them honest."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
from alembic import command
from alembic.autogenerate import compare_metadata
from alembic.config import Config
from alembic.migration import MigrationContext
from sqlalchemy import inspect, text

from app.adapters.outbound.sql.database import ALEMBIC_INI, create_database_engine, upgrade_to_head
from app.adapters.outbound.sql.repository import SqlItemRepository, SqlUserRepository
from app.adapters.outbound.sql.tables import Base
from app.core.model import NewItem, NewUser
from tests.conftest import TEST_DATABASE_URL

PROJECT = Path(__file__).resolve().parent.parent


def test_models_and_migrations_do_not_drift(database_url: str) -> None:
    """Fails when a table in tables.py changes without a migration that makes the change."""
    engine = create_database_engine(database_url)
    try:
        with engine.connect() as connection:
            context = MigrationContext.configure(connection)
            assert context.get_current_revision() is not None
            assert compare_metadata(context, Base.metadata) == []
    finally:
        engine.dispose()


def test_downgrade_to_base_and_upgrade_again(database_url: str) -> None:
    engine = create_database_engine(database_url)
    config = Config(str(ALEMBIC_INI))
    config.attributes["configure_logging"] = False
    try:
        with engine.begin() as connection:
            config.attributes["connection"] = connection
            command.downgrade(config, "base")
        assert not {"users", "items"} & set(inspect(engine).get_table_names())
        upgrade_to_head(engine)
        assert {"users", "items"} <= set(inspect(engine).get_table_names())
    finally:
        engine.dispose()


# One process of `uvicorn --workers N`: sets up, says so, waits for the signal, migrates.
MIGRATING_PROCESS = """
import pathlib, sys, time
from app.adapters.outbound.sql.database import create_database_engine, upgrade_to_head
engine = create_database_engine(sys.argv[1])
pathlib.Path(sys.argv[2]).touch()
while not pathlib.Path(sys.argv[3]).exists():
    time.sleep(0.001)
upgrade_to_head(engine)
"""


def empty_database(directory: Path) -> str:
    """A database with no schema at all: a new SQLite file, or the PostgreSQL test database
    with its schema dropped (the last process to migrate leaves it at head again)."""
    if not TEST_DATABASE_URL:
        return f"sqlite:///{directory}/fresh.db"
    engine = create_database_engine(TEST_DATABASE_URL)
    with engine.begin() as connection:
        connection.execute(text("DROP SCHEMA public CASCADE"))
        connection.execute(text("CREATE SCHEMA public"))
    engine.dispose()
    return TEST_DATABASE_URL


@pytest.mark.parametrize("attempt", range(5))
def test_processes_migrating_a_new_database_at_once_all_succeed(
    tmp_path: Path, attempt: int
) -> None:
    """One migrates, the others wait for it and find nothing left to do."""
    url = empty_database(tmp_path)
    go = tmp_path / "go"
    environment = {**os.environ, "PYTHONPATH": str(PROJECT)}
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", MIGRATING_PROCESS, url, str(tmp_path / f"ready{n}"), str(go)],
            env=environment,
            stderr=subprocess.PIPE,
            text=True,
        )
        for n in range(8)
    ]
    deadline = time.monotonic() + 60
    while len(list(tmp_path.glob("ready*"))) < len(processes) and time.monotonic() < deadline:
        time.sleep(0.01)
    go.touch()
    failures = [p.communicate(timeout=60)[1] for p in processes]
    assert [p.returncode for p in processes] == [0] * len(processes), "\n".join(failures)


def test_migrating_leaves_sqlites_own_locks_in_place(tmp_path: Path) -> None:
    """The migration lock's descriptor must not drop the locks SQLite holds: without the
    shared lock of the app's open connection, another process closing the database would
    delete the WAL that connection still writes to."""
    path = tmp_path / "app.db"
    engine = create_database_engine(f"sqlite:///{path}")
    try:
        upgrade_to_head(engine)
        owner = SqlUserRepository(engine).add(NewUser(email="a@example.com", password_hash="h"))
        items = SqlItemRepository(engine)
        items.add(NewItem(name="before", price_cents=1, owner_id=owner.id))
        reader = f"import sqlite3; sqlite3.connect({str(path)!r}).execute('SELECT * FROM items')"
        subprocess.run([sys.executable, "-c", reader], check=True)
        assert (tmp_path / "app.db-wal").exists()
        items.add(NewItem(name="after", price_cents=1, owner_id=owner.id))
        names = [item.name for item in items.list_items(offset=0, limit=10).items]
        assert names == ["before", "after"]
    finally:
        engine.dispose()
