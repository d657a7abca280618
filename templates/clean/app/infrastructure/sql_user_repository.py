"""UserRepository on SQLAlchemy, in the manner of sql_item_repository.py: one short
transaction per call, writes under the write lock, an outage as StorageUnavailable."""

from contextlib import AbstractContextManager, nullcontext

from sqlalchemy import select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session, sessionmaker

from app.domain.entities import NewUser, User
from app.domain.errors import EmailAlreadyRegistered
from app.infrastructure.database import unavailable_as_storage_error
from app.infrastructure.models import UserRow

# The longest email the users table holds.
MAX_EMAIL_LENGTH = 254


def _to_entity(row: UserRow) -> User:
    return User(id=row.id, email=row.email, password_hash=row.password_hash)


class SqlUserRepository:
    def __init__(
        self,
        sessions: sessionmaker[Session],
        write_lock: AbstractContextManager[object] | None = None,
    ) -> None:
        self._sessions = sessions
        self._write_lock = nullcontext() if write_lock is None else write_lock

    def add(self, user: NewUser) -> User:
        row = UserRow(email=user.email, password_hash=user.password_hash)
        try:
            with (
                self._write_lock,
                unavailable_as_storage_error(),
                self._sessions.begin() as session,
            ):
                session.add(row)
        except IntegrityError as error:
            # The unique constraint decides: of two sign-ups at once, one wins.
            raise EmailAlreadyRegistered from error
        return _to_entity(row)

    def get(self, user_id: int) -> User | None:
        with unavailable_as_storage_error(), self._sessions() as session:
            row = session.get(UserRow, user_id)
            return None if row is None else _to_entity(row)

    def get_by_email(self, email: str) -> User | None:
        # A login form may send anything as the username. What the table cannot hold (too
        # long, or a NUL, which PostgreSQL refuses in text) is no one's email.
        if len(email) > MAX_EMAIL_LENGTH or "\x00" in email:
            return None
        with unavailable_as_storage_error(), self._sessions() as session:
            row = session.scalars(select(UserRow).where(UserRow.email == email)).one_or_none()
            return None if row is None else _to_entity(row)
