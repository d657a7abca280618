"""What the use cases need from storage and from security, not how it is done.

Storage and hashing are coroutines: an implementation may wait on a database, or on a
worker thread hashing a password, without holding up the other requests served by the
same event loop. Tokens are a few microseconds of computation and stay plain functions.
"""

from typing import Protocol

from app.domain.entities import Item, ItemChanges, NewItem, NewUser, User


class ItemRepository(Protocol):
    async def add(self, item: NewItem) -> Item:
        """Store a new item and return it with its id.

        Raises ItemAlreadyExists if the name is taken. The check and the insert are one
        step: two concurrent adds of one name never both succeed.
        """
        ...

    async def get(self, item_id: int) -> Item | None:
        """Return the item with this id, or None."""
        ...

    async def list_page(self, offset: int, limit: int) -> list[Item]:
        """Return up to `limit` items in id order, after skipping the first `offset`."""
        ...

    async def count(self) -> int:
        """How many items there are."""
        ...

    async def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        """Apply the changes to the item if `owner_id` owns it and return it as it now is;
        None if there is no such item of that owner. Raises ItemAlreadyExists if the new
        name is taken."""
        ...

    async def delete(self, item_id: int, owner_id: int) -> bool:
        """Remove the item if `owner_id` owns it; return False if there was no such item."""
        ...


class UserRepository(Protocol):
    async def add(self, user: NewUser) -> User:
        """Store a new user and return it with its id.

        Raises EmailAlreadyRegistered if the email is taken; as for item names, the check
        and the insert are one step.
        """
        ...

    async def get(self, user_id: int) -> User | None:
        """Return the user with this id, or None."""
        ...

    async def get_by_email(self, email: str) -> User | None:
        """Return the user with this (lower-cased) email, or None."""
        ...


class PasswordHasher(Protocol):
    async def hash(self, password: str) -> str:
        """A salted, slow hash of the password, safe to store."""
        ...

    async def verify(self, password: str, password_hash: str) -> bool:
        """Whether the password is the one the hash was made from."""
        ...


class TokenService(Protocol):
    def token_for(self, user_id: int) -> str:
        """A signed access token naming the user, valid for a limited time."""
        ...

    def user_id(self, token: str) -> int:
        """The id of the user the token names. Raises InvalidToken for any token this
        service did not make, or made and since expired."""
        ...
