"""Ports: what the core needs from the outside world. Outbound adapters implement them."""

from abc import ABC, abstractmethod
from typing import List, Optional

from app.core.model import Item


class ItemRepository(ABC):
    @abstractmethod
    def add(self, item: Item) -> Item:
        """Store a new item and return it with its id set.

        Raises ItemAlreadyExists if the name is taken."""

    @abstractmethod
    def get(self, item_id: int) -> Optional[Item]:
        """Return the item with this id, or None."""

    @abstractmethod
    def get_by_name(self, name: str) -> Optional[Item]:
        """Return the item with this name, or None."""

    @abstractmethod
    def list(self, offset: int = 0, limit: int = 100) -> List[Item]:
        """Return up to `limit` items in id order, skipping the first `offset`."""

    @abstractmethod
    def delete(self, item_id: int) -> bool:
        """Remove the item; return False if there was none."""
