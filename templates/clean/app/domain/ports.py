"""What the use cases need from storage and from security machinery, not how it is done."""

from typing import Protocol

from app.domain.entities import Item, ItemChanges, NewItem, NewUser, Page, User


class ItemRepository(Protocol):
    def add(self, item: NewItem) -> Item:
        """Store a new item and return it with its id.

        Raises ItemAlreadyExists if the name is taken. The check and the insert are one
        step: two concurrent adds of one name never both succeed.
        """
        ...

    def get(self, item_id: int) -> Item | None:
        """Return the item with this id, or None."""
        ...

    def list_page(self, offset: int, limit: int) -> Page:
        """Return up to `limit` items in id order, after skipping the first `offset`, and
        the number of all items."""
        ...

    def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        """Apply the changes to the item if `owner_id` owns it and return it as it is now;
        None if there is no such item of that owner (nothing changes then).

        Raises ItemAlreadyExists if the new name is taken.
        """
        ...

    def delete(self, item_id: int, owner_id: int) -> bool:
        """Remove the item if `owner_id` owns it; return False if there was none."""
        ...


class UserRepository(Protocol):
    def add(self, user: NewUser) -> User:
        """Store a new user and return it with its id.

        Raises EmailAlreadyRegistered if the email is taken; as for item names, two
        concurrent sign-ups with one email never both succeed.
        """
        ...

    def get(self, user_id: int) -> User | None:
        """Return the user with this id, or None."""
        ...

    def get_by_email(self, email: str) -> User | None:
        """Return the user with exactly this (lower-cased) email, or None."""
        ...


class PasswordHasher(Protocol):
    def hash(self, password: str) -> str:
        """A salted, slow hash of the password, fit to store."""
        ...

    def verify(self, password: str, password_hash: str) -> bool:
        """True if the password is the one the hash was made from."""
        ...


class TokenService(Protocol):
    def issue(self, user_id: int) -> str:
        """A signed access token naming the user, valid for a limited time."""
        ...

    def user_id(self, token: str) -> int:
        """The user a valid token names; raises InvalidToken for any other token."""
        ...
