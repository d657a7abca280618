"""Ports: what the core needs from the outside world. Outbound adapters implement them."""

from abc import ABC, abstractmethod

from app.core.model import Item, ItemChanges, ItemPage, NewItem, NewUser, User


class StorageUnavailable(Exception):
    """The storage behind a port cannot answer now (unreachable, timed out, locked).

    Any port method may raise it. It says nothing about the request, which may succeed
    when retried later; the message names the adapter's own error class, nothing more.
    """


class ItemRepository(ABC):
    """Items in storage. Every method may raise StorageUnavailable."""

    @abstractmethod
    def add(self, item: NewItem) -> Item:
        """Store a new item and return it with its id set.

        Raises ItemAlreadyExists if the name is taken. The check and the insert are one
        atomic step, so of two concurrent adds of one name exactly one succeeds.
        """

    @abstractmethod
    def get(self, item_id: int) -> Item | None:
        """Return the item with this id, or None."""

    @abstractmethod
    def list_items(self, offset: int, limit: int) -> ItemPage:
        """Return up to `limit` items in id order, skipping the first `offset`, and the
        number of items in all."""

    @abstractmethod
    def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        """Apply the changes to the item if `owner_id` owns it; return it as stored now,
        or None if there is no such item of that owner.

        Raises ItemAlreadyExists if the new name is another item's, atomically as add does.
        """

    @abstractmethod
    def delete(self, item_id: int, owner_id: int) -> bool:
        """Remove the item if `owner_id` owns it, in one atomic step; return False if
        there was no such item of that owner."""


class UserRepository(ABC):
    """Users in storage. Every method may raise StorageUnavailable."""

    @abstractmethod
    def add(self, user: NewUser) -> User:
        """Store a new user and return it with its id set.

        Raises EmailAlreadyRegistered if the email is taken, atomically: of two concurrent
        sign-ups with one email exactly one succeeds. Emails arrive lower-cased.
        """

    @abstractmethod
    def get(self, user_id: int) -> User | None:
        """Return the user with this id, or None."""

    @abstractmethod
    def get_by_email(self, email: str) -> User | None:
        """Return the user with this (lower-cased) email, or None."""


class PasswordHasher(ABC):
    """One-way password hashes. Both methods are slow on purpose."""

    @abstractmethod
    def hash(self, password: str) -> str:
        """A new salted hash of the password."""

    @abstractmethod
    def verify(self, password: str, password_hash: str) -> bool:
        """True if the password is the one the hash was made from."""


class TokenService(ABC):
    """Access tokens that name a user and expire."""

    @abstractmethod
    def create(self, user_id: int) -> str:
        """A new access token for the user."""

    @abstractmethod
    def user_id(self, token: str) -> int:
        """The id of the user the token was made for.

        Raises InvalidToken unless the token is well formed, signed by this service with the
        expected algorithm, unexpired, and names a user id (it need not exist).
        """
