"""UserRepository in a dict: for tests and for trying the use cases without a database."""

from app.domain.entities import NewUser, User
from app.domain.errors import EmailAlreadyRegistered


class InMemoryUserRepository:
    """Safe under concurrent requests on one event loop: no method awaits anything."""

    def __init__(self) -> None:
        self._users: dict[int, User] = {}
        self._by_email: dict[str, User] = {}
        self._next_id = 1

    async def add(self, user: NewUser) -> User:
        if user.email in self._by_email:
            raise EmailAlreadyRegistered
        stored = User(id=self._next_id, email=user.email, password_hash=user.password_hash)
        self._users[stored.id] = stored
        self._by_email[stored.email] = stored
        self._next_id += 1
        return stored

    async def get(self, user_id: int) -> User | None:
        return self._users.get(user_id)

    async def get_by_email(self, email: str) -> User | None:
        return self._by_email.get(email)
