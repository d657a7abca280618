from sqlalchemy import text
from sqlalchemy.orm import Session, sessionmaker


class DatabaseRepository:
    def __init__(self, sessions: sessionmaker[Session]) -> None:
        self.sessions = sessions

    def ping(self) -> None:
        """Run `SELECT 1`; the database's error, if any, is raised on."""
        with self.sessions() as session:
            session.execute(text("SELECT 1"))
