"""The schema comes from the migrations alone; these tests fail when models and migrations drift."""

from collections.abc import Iterator
from pathlib import Path

import pytest
from alembic import command
from alembic.autogenerate import compare_metadata
from alembic.config import Config
from alembic.migration import MigrationContext
from sqlalchemy import inspect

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
        assert "items" in inspect(engine).get_table_names()
        command.downgrade(config, "base")
        assert "items" not in inspect(engine).get_table_names()
    finally:
        engine.dispose()
        get_settings.cache_clear()
