"""The schema comes from the migrations alone; these tests keep them honest."""

import os
import subprocess
import sys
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


# The processes of `uvicorn --workers N`: the app is imported once, then COUNT processes are
# forked from it, each makes its engine and all migrate at the same moment. Exits with the
# number that failed.
MIGRATING_PROCESSES = """
import os, sys, time, traceback
from app.adapters.outbound.sql.database import create_database_engine, upgrade_to_head
url, count = sys.argv[1], int(sys.argv[2])
go = time.monotonic() + 0.2
children = []
for _ in range(count):
    pid = os.fork()
    if pid == 0:
        engine = create_database_engine(url)
        time.sleep(max(0.0, go - time.monotonic()))
        try:
            upgrade_to_head(engine)
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        os._exit(0)
    children.append(pid)
sys.exit(sum(os.waitpid(pid, 0)[1] != 0 for pid in children))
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


@pytest.mark.skipif(not hasattr(os, "fork"), reason="forks the processes (not on Windows)")
@pytest.mark.parametrize("attempt", range(3))
def test_processes_migrating_a_new_database_at_once_all_succeed(
    tmp_path: Path, attempt: int
) -> None:
    """One migrates, the others wait for it and find nothing left to do."""
    url = empty_database(tmp_path)
    environment = {**os.environ, "PYTHONPATH": str(PROJECT)}
    result = subprocess.run(
        [sys.executable, "-c", MIGRATING_PROCESSES, url, "8"],
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr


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
