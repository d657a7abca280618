"""ItemRepository in a dict: for tests, and for trying use cases without a database."""

import threading

from app.domain.entities import Item, NewItem
from app.domain.errors import ItemAlreadyExists


class InMemoryItemRepository:
    def __init__(self) -> None:
        # Requests run in several threads at once; the lock makes the name check and the
        # insert one step, so two adds of one name cannot both succeed.
        self._lock = threading.Lock()
        self._items: dict[int, Item] = {}
        self._next_id = 1

    def add(self, item: NewItem) -> Item:
        with self._lock:
            if any(stored.name == item.name for stored in self._items.values()):
                raise ItemAlreadyExists(item.name)
            stored = Item(
                id=self._next_id,
                name=item.name,
                description=item.description,
                price_cents=item.price_cents,
            )
            self._items[stored.id] = stored
            self._next_id += 1
            return stored

    def get(self, item_id: int) -> Item | None:
        with self._lock:
            return self._items.get(item_id)

    def list_page(self, offset: int, limit: int) -> list[Item]:
        with self._lock:
            # Ids only grow and dicts keep insertion order: the values are in id order.
            return list(self._items.values())[offset : offset + limit]

    def delete(self, item_id: int) -> bool:
        with self._lock:
            return self._items.pop(item_id, None) is not None
