"""The application's use cases. Inbound adapters call them; they call ports."""

import secrets

from app.core.model import (
    InvalidCredentials,
    InvalidToken,
    Item,
    ItemChanges,
    ItemNotFound,
    ItemPage,
    NewItem,
    NewUser,
    User,
)
from app.core.ports import ItemRepository, PasswordHasher, TokenService, UserRepository


class ItemService:
    def __init__(self, items: ItemRepository) -> None:
        self._items = items

    def create(self, item: NewItem) -> Item:
        # The repository refuses a taken name atomically; checking here first would only
        # open a window between the check and the insert.
        return self._items.add(item)

    def get(self, item_id: int) -> Item:
        item = self._items.get(item_id)
        if item is None:
            raise ItemNotFound(item_id)
        return item

    def list_items(self, offset: int, limit: int) -> ItemPage:
        return self._items.list_items(offset=offset, limit=limit)

    def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item:
        # Another owner's item is answered as a missing one: its existence is not revealed.
        item = self._items.update(item_id, owner_id, changes)
        if item is None:
            raise ItemNotFound(item_id)
        return item

    def delete(self, item_id: int, owner_id: int) -> None:
        if not self._items.delete(item_id, owner_id):
            raise ItemNotFound(item_id)


class AuthService:
    """Sign-up, login and the user behind an access token."""

    def __init__(self, users: UserRepository, hasher: PasswordHasher, tokens: TokenService) -> None:
        self._users = users
        self._hasher = hasher
        self._tokens = tokens
        # Verified against when the email is unknown, so that a login for an unknown email
        # costs the same time as one with a wrong password and reveals nothing.
        self._dummy_hash = hasher.hash(secrets.token_urlsafe(16))

    def sign_up(self, email: str, password: str) -> User:
        # The repository refuses a taken email atomically (EmailAlreadyRegistered).
        new = NewUser(email=email.lower(), password_hash=self._hasher.hash(password))
        return self._users.add(new)

    def log_in(self, email: str, password: str) -> str:
        """An access token for the user with this email and password."""
        user = self._users.get_by_email(email.lower())
        if user is None:
            self._hasher.verify(password, self._dummy_hash)
            raise InvalidCredentials
        if not self._hasher.verify(password, user.password_hash):
            raise InvalidCredentials
        return self._tokens.create(user.id)

    def current_user(self, token: str) -> User:
        """The user the token names; InvalidToken if it is not valid or the user is gone."""
        user = self._users.get(self._tokens.user_id(token))
        if user is None:
            raise InvalidToken
        return user
