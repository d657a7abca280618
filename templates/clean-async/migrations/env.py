"""Alembic environment: async engine from the app's settings, migrations via run_sync.

Run by `alembic upgrade head` (it opens its own connection) and by the app's lifespan,
which hands over a connection in config.attributes["connection"].
"""

import asyncio
from logging.config import fileConfig

from alembic import context
from sqlalchemy import Connection
from sqlalchemy.pool import NullPool

from app.core.settings import get_settings
from app.infrastructure.database import async_database_url, create_engine
from app.infrastructure.models import Base

config = context.config
given_connection = config.attributes.get("connection")

# Logging set-up from alembic.ini only for the command line: inside the app it would
# replace the app's own logging configuration.
if config.config_file_name is not None and given_connection is None:
    fileConfig(config.config_file_name, disable_existing_loggers=False)

target_metadata = Base.metadata


def run_migrations_offline() -> None:
    """Write the SQL to standard output instead of running it (`alembic upgrade --sql`)."""
    url = async_database_url(get_settings().database_url)
    context.configure(
        url=url,
        target_metadata=target_metadata,
        literal_binds=True,
        dialect_opts={"paramstyle": "named"},
        render_as_batch=url.get_backend_name() == "sqlite",
    )
    with context.begin_transaction():
        context.run_migrations()


def do_run_migrations(connection: Connection) -> None:
    context.configure(
        connection=connection,
        target_metadata=target_metadata,
        # SQLite alters a table by copying it; batch mode writes migrations that way.
        render_as_batch=connection.dialect.name == "sqlite",
    )
    with context.begin_transaction():
        context.run_migrations()


async def run_async_migrations() -> None:
    engine = create_engine(get_settings().database_url, poolclass=NullPool)
    try:
        async with engine.connect() as connection:
            await connection.run_sync(do_run_migrations)
            await connection.commit()
    finally:
        await engine.dispose()


if context.is_offline_mode():
    run_migrations_offline()
elif isinstance(given_connection, Connection):
    do_run_migrations(given_connection)
else:
    asyncio.run(run_async_migrations())
