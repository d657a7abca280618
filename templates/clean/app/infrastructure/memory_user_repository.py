"""UserRepository in a dict: for tests, and for trying use cases without a database."""

import threading

from app.domain.entities import NewUser, User
from app.domain.errors import EmailAlreadyRegistered


class InMemoryUserRepository:
    def __init__(self) -> None:
        # The email check and the insert are one step under the lock.
        self._lock = threading.Lock()
        self._users: dict[int, User] = {}
        self._next_id = 1

    def add(self, user: NewUser) -> User:
        with self._lock:
            if self._find(user.email) is not None:
                raise EmailAlreadyRegistered
            stored = User(id=self._next_id, email=user.email, password_hash=user.password_hash)
            self._users[stored.id] = stored
            self._next_id += 1
            return stored

    def get(self, user_id: int) -> User | None:
        with self._lock:
            return self._users.get(user_id)

    def get_by_email(self, email: str) -> User | None:
        with self._lock:
            return self._find(email)

    def _find(self, email: str) -> User | None:
        return next((user for user in self._users.values() if user.email == email), None)
