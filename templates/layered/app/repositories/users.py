"""Queries for users. Each call opens and closes a session of its own (see items.py)."""

from sqlalchemy import select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session, sessionmaker

from app.models import User
from app.repositories.errors import DuplicateError


class UserRepository:
    def __init__(self, sessions: sessionmaker[Session]) -> None:
        self.sessions = sessions

    def get(self, user_id: int) -> User | None:
        with self.sessions() as session:
            return session.get(User, user_id)

    def get_by_email(self, email: str) -> User | None:
        with self.sessions() as session:
            return session.scalar(select(User).where(User.email == email))

    def add(self, user: User) -> User:
        """Insert the user; DuplicateError when the email is taken.

        The unique constraint decides, so two sign-ups racing for one email cannot both win.
        """
        try:
            with self.sessions.begin() as session:
                session.add(user)
        except IntegrityError:
            raise DuplicateError(user.email) from None
        return user
