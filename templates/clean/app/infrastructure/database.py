"""The engine and sessions of the configured database, and its schema migrations."""

import logging
from pathlib import Path
from typing import Any

from alembic import command
from alembic.config import Config
from sqlalchemy import Engine, create_engine, make_url, text
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.orm import sessionmaker

logger = logging.getLogger(__name__)

# migrations/ sits beside the app package, in the project's root.
MIGRATIONS = Path(__file__).resolve().parents[2] / "migrations"


def create_db_engine(url: str) -> Engine:
    options: dict[str, Any] = {}
    if make_url(url).get_backend_name() == "sqlite":
        # FastAPI runs a request's sync dependencies and its route in worker threads,
        # so a session may move from one thread to another.
        options["connect_args"] = {"check_same_thread": False}
    else:
        # Replace connections the server closed while they sat in the pool.
        options["pool_pre_ping"] = True
    return create_engine(url, **options)


class Database:
    """One engine and its session factory. Creating it opens no connection."""

    def __init__(self, url: str) -> None:
        self.engine = create_db_engine(url)
        # Objects stay readable after their session commits and closes.
        self.sessions = sessionmaker(self.engine, expire_on_commit=False)

    def is_ready(self) -> bool:
        try:
            with self.engine.connect() as connection:
                connection.execute(text("SELECT 1"))
        except SQLAlchemyError:
            logger.warning("database unreachable", exc_info=True)
            return False
        return True

    def upgrade(self) -> None:
        """Bring the schema to the newest migration (alembic upgrade head)."""
        config = Config()
        config.set_main_option("script_location", str(MIGRATIONS))
        with self.engine.begin() as connection:
            # migrations/env.py runs on this connection instead of making its own.
            config.attributes["connection"] = connection
            command.upgrade(config, "head")

    def dispose(self) -> None:
        self.engine.dispose()
