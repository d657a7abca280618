"""ItemRepository in a dict: for tests, and for trying use cases without a database."""

import dataclasses
import threading
from typing import Any

from app.domain.entities import Item, ItemChanges, NewItem, Page
from app.domain.errors import ItemAlreadyExists


class InMemoryItemRepository:
    def __init__(self) -> None:
        # Requests run in several threads at once; the lock makes the name check and the
        # write one step, so two adds of one name cannot both succeed.
        self._lock = threading.Lock()
        self._items: dict[int, Item] = {}
        self._next_id = 1

    def _name_taken(self, name: str, other_than: int | None = None) -> bool:
        return any(
            stored.name == name and stored.id != other_than for stored in self._items.values()
        )

    def add(self, item: NewItem) -> Item:
        with self._lock:
            if self._name_taken(item.name):
                raise ItemAlreadyExists(item.name)
            stored = Item(
                id=self._next_id,
                name=item.name,
                description=item.description,
                price_cents=item.price_cents,
                owner_id=item.owner_id,
            )
            self._items[stored.id] = stored
            self._next_id += 1
            return stored

    def get(self, item_id: int) -> Item | None:
        with self._lock:
            return self._items.get(item_id)

    def list_page(self, offset: int, limit: int) -> Page:
        with self._lock:
            # Ids only grow and dicts keep insertion order: the values are in id order.
            items = list(self._items.values())
            return Page(items=items[offset : offset + limit], total=len(items))

    def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        values: dict[str, Any] = changes.as_dict()
        with self._lock:
            item = self._items.get(item_id)
            if item is None or item.owner_id != owner_id:
                return None
            name = values.get("name")
            if isinstance(name, str) and self._name_taken(name, other_than=item_id):
                raise ItemAlreadyExists(name)
            updated = dataclasses.replace(item, **values)
            self._items[item_id] = updated
            return updated

    def delete(self, item_id: int, owner_id: int) -> bool:
        with self._lock:
            item = self._items.get(item_id)
            if item is None or item.owner_id != owner_id:
                return False
            del self._items[item_id]
            return True
