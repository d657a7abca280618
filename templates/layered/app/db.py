"""Engine and sessions for the configured database (SQLite unless told otherwise)."""

import threading

from sqlalchemy import create_engine
from sqlalchemy.engine import make_url
from sqlalchemy.orm import Session, sessionmaker
from sqlalchemy.pool import StaticPool

from app.models import Base


def _engine_options(url: str) -> dict:
    parsed = make_url(url)
    if parsed.get_backend_name() != "sqlite":
        return {}
    # Requests may open a session in one worker thread and use it in another.
    options = {"connect_args": {"check_same_thread": False}}
    if parsed.database in (None, "", ":memory:"):
        # One shared connection, or every new connection would see an empty database.
        options["poolclass"] = StaticPool
    return options


class Database:
    def __init__(self, url: str) -> None:
        self.engine = create_engine(url, future=True, **_engine_options(url))
        self._sessions = sessionmaker(bind=self.engine)
        self._lock = threading.Lock()
        self._tables_ready = False

    def create_tables(self) -> None:
        Base.metadata.create_all(self.engine)

    def session(self) -> Session:
        # Tables are made on first use, so importing or building the app touches no disk.
        if not self._tables_ready:
            with self._lock:
                if not self._tables_ready:
                    self.create_tables()
                    self._tables_ready = True
        return self._sessions()
