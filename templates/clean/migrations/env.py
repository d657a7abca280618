"""Runs migrations: from the alembic command line on DATABASE_URL, or from the app on the
connection it hands over (Database.upgrade)."""

from logging.config import fileConfig

from alembic import context
from sqlalchemy import Connection

from app.core.settings import get_settings
from app.infrastructure.database import create_db_engine
from app.infrastructure.models import Base

config = context.config
if config.config_file_name is not None:
    # Only the command line reads alembic.ini; the app keeps its own logging set-up.
    fileConfig(config.config_file_name, disable_existing_loggers=False)

target_metadata = Base.metadata


def run_on(connection: Connection) -> None:
    context.configure(
        connection=connection,
        target_metadata=target_metadata,
        # SQLite alters a table by copying it; batch mode writes migrations that do that.
        render_as_batch=connection.dialect.name == "sqlite",
    )
    with context.begin_transaction():
        context.run_migrations()


def run_offline() -> None:
    context.configure(
        url=get_settings().database_url,
        target_metadata=target_metadata,
        literal_binds=True,
        dialect_opts={"paramstyle": "named"},
    )
    with context.begin_transaction():
        context.run_migrations()


def run_online() -> None:
    connection = config.attributes.get("connection")
    if connection is not None:
        run_on(connection)
        return
    # The app's engine set-up: SQLite's pragmas, PostgreSQL's encoding check.
    engine = create_db_engine(get_settings().database_url)
    try:
        with engine.connect() as connection:
            run_on(connection)
    finally:
        engine.dispose()


if context.is_offline_mode():
    run_offline()
else:
    run_online()
