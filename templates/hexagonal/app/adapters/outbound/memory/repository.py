"""The ItemRepository port in a dict: no database, nothing kept across restarts."""

from dataclasses import replace
from typing import Dict, List, Optional

from app.core.model import Item, ItemAlreadyExists
from app.core.ports import ItemRepository


class InMemoryItemRepository(ItemRepository):
    def __init__(self) -> None:
        self._items: Dict[int, Item] = {}
        self._next_id = 1

    def add(self, item: Item) -> Item:
        if self.get_by_name(item.name) is not None:
            raise ItemAlreadyExists(item.name)
        stored = replace(item, id=self._next_id)
        self._items[stored.id] = stored
        self._next_id += 1
        return replace(stored)

    def get(self, item_id: int) -> Optional[Item]:
        item = self._items.get(item_id)
        return None if item is None else replace(item)

    def get_by_name(self, name: str) -> Optional[Item]:
        for item in self._items.values():
            if item.name == name:
                return replace(item)
        return None

    def list(self, offset: int = 0, limit: int = 100) -> List[Item]:
        ordered = [self._items[key] for key in sorted(self._items)]
        return [replace(item) for item in ordered[offset:offset + limit]]

    def delete(self, item_id: int) -> bool:
        return self._items.pop(item_id, None) is not None
