"""The schema comes from the migrations alone; these tests keep them honest."""

from alembic import command
from alembic.autogenerate import compare_metadata
from alembic.config import Config
from alembic.migration import MigrationContext
from sqlalchemy import inspect

from app.adapters.outbound.sql.database import ALEMBIC_INI, create_database_engine, upgrade_to_head
from app.adapters.outbound.sql.tables import Base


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
        assert "items" not in inspect(engine).get_table_names()
        upgrade_to_head(engine)
        assert "items" in inspect(engine).get_table_names()
    finally:
        engine.dispose()
