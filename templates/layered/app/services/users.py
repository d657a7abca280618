"""Sign-up. Knows nothing of HTTP: it raises errors, routers answer."""

import logging

from app.core.security import PasswordHasher
from app.models import User
from app.repositories.errors import DuplicateError
from app.repositories.users import UserRepository
from app.schemas import UserCreate

logger = logging.getLogger(__name__)


class EmailTakenError(Exception):
    pass


class UserService:
    def __init__(self, repository: UserRepository, hasher: PasswordHasher) -> None:
        self.repository = repository
        self.hasher = hasher

    def sign_up(self, data: UserCreate) -> User:
        """Store a new user with the hash of their password (the schema lower-cased the email)."""
        user = User(email=data.email, password_hash=self.hasher.hash(data.password))
        try:
            created = self.repository.add(user)
        except DuplicateError:
            raise EmailTakenError from None
        logger.info("Signed up user %d", created.id)
        return created
