"""Engine, migrations and the per-request session for the configured database."""

from collections.abc import Iterator
from pathlib import Path
from typing import Annotated, Any

from alembic import command
from alembic.config import Config
from fastapi import Depends, Request
from sqlalchemy import Engine, create_engine, make_url
from sqlalchemy.orm import Session, sessionmaker

ALEMBIC_INI = Path(__file__).resolve().parents[2] / "alembic.ini"


def create_db_engine(url: str) -> Engine:
    connect_args: dict[str, Any] = {}
    if make_url(url).get_backend_name() == "sqlite":
        # Sync routes run in a thread pool, so a pooled connection moves between threads.
        connect_args["check_same_thread"] = False
    return create_engine(url, connect_args=connect_args, pool_pre_ping=True)


def upgrade_database(engine: Engine) -> None:
    """Run `alembic upgrade head` on the engine's database, in one transaction."""
    config = Config(str(ALEMBIC_INI))
    with engine.begin() as connection:
        # migrations/env.py uses this connection instead of making its own engine.
        config.attributes["connection"] = connection
        command.upgrade(config, "head")


def get_session(request: Request) -> Iterator[Session]:
    sessions: sessionmaker[Session] = request.app.state.sessions
    with sessions() as session:
        yield session


SessionDep = Annotated[Session, Depends(get_session)]
