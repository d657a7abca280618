"""Use cases for users: signing up. Emails are compared lower-cased, so `Ada@Example.com`
and `ada@example.com` are one account."""

from app.domain.entities import NewUser, User
from app.domain.ports import PasswordHasher, UserRepository


def normalize_email(email: str) -> str:
    return email.lower()


class UserService:
    def __init__(self, users: UserRepository, hasher: PasswordHasher) -> None:
        self._users = users
        self._hasher = hasher

    def sign_up(self, email: str, password: str) -> User:
        """Raises EmailAlreadyRegistered if the email has an account."""
        new = NewUser(email=normalize_email(email), password_hash=self._hasher.hash(password))
        return self._users.add(new)
