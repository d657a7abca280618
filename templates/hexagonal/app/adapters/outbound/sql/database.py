"""Engine, readiness probe and migrations for the configured database."""

import logging
from pathlib import Path

from alembic import command
from alembic.config import Config
from sqlalchemy import Engine, create_engine, text
from sqlalchemy.engine import make_url
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.pool import StaticPool

logger = logging.getLogger(__name__)

# alembic.ini sits at the project's root, four levels above this file.
ALEMBIC_INI = Path(__file__).resolve().parents[4] / "alembic.ini"


def create_database_engine(url: str) -> Engine:
    parsed = make_url(url)
    if parsed.get_backend_name() != "sqlite":
        return create_engine(url, pool_pre_ping=True)
    # A request may open its session on one worker thread and close it on another.
    connect_args = {"check_same_thread": False}
    if parsed.database in (None, "", ":memory:"):
        # One shared connection, or every new connection would see an empty database.
        return create_engine(url, connect_args=connect_args, poolclass=StaticPool)
    return create_engine(url, connect_args=connect_args)


def is_ready(engine: Engine) -> bool:
    """True when the database answers `SELECT 1`."""
    try:
        with engine.connect() as connection:
            connection.execute(text("SELECT 1"))
    except SQLAlchemyError:
        logger.warning("database is not reachable", exc_info=True)
        return False
    return True


def upgrade_to_head(engine: Engine) -> None:
    """Apply every migration the database does not have yet."""
    config = Config(str(ALEMBIC_INI))
    # The application has configured logging already; env.py must leave it alone.
    config.attributes["configure_logging"] = False
    with engine.begin() as connection:
        config.attributes["connection"] = connection
        command.upgrade(config, "head")
