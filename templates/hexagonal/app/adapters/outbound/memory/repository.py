"""The ItemRepository port in a dict: no database, nothing kept across restarts.

FastAPI runs plain `def` routes on a thread pool, so requests reach this object from
several threads at once; one lock makes each operation atomic.
"""

import threading

from app.core.model import Item, ItemAlreadyExists, NewItem
from app.core.ports import ItemRepository


class InMemoryItemRepository(ItemRepository):
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._items: dict[int, Item] = {}
        self._names: set[str] = set()
        self._next_id = 1

    def add(self, item: NewItem) -> Item:
        with self._lock:
            if item.name in self._names:
                raise ItemAlreadyExists(item.name)
            stored = Item(
                id=self._next_id,
                name=item.name,
                price_cents=item.price_cents,
                description=item.description,
            )
            self._items[stored.id] = stored
            self._names.add(stored.name)
            self._next_id += 1
            return stored

    def get(self, item_id: int) -> Item | None:
        with self._lock:
            return self._items.get(item_id)

    def list_items(self, offset: int, limit: int) -> list[Item]:
        with self._lock:
            # Ids only grow, so insertion order is id order.
            return list(self._items.values())[offset : offset + limit]

    def delete(self, item_id: int) -> bool:
        with self._lock:
            item = self._items.pop(item_id, None)
            if item is None:
                return False
            self._names.discard(item.name)
            return True
