"""Ports: what the core needs from the outside world. Outbound adapters implement them."""

from abc import ABC, abstractmethod

from app.core.model import Item, NewItem


class ItemRepository(ABC):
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
