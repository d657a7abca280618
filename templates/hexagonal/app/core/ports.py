"""Ports: what the core needs from the outside world. Outbound adapters implement them."""

from abc import ABC, abstractmethod

from app.core.model import Item, NewItem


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
    def list_items(self, offset: int, limit: int) -> list[Item]:
        """Return up to `limit` items in id order, skipping the first `offset`."""

    @abstractmethod
    def delete(self, item_id: int) -> bool:
        """Remove the item; return False if there was none."""
