"""ItemRepository in a dict: for tests and for trying the use cases without a database."""

from dataclasses import replace

from app.domain.entities import UNCHANGED, Item, ItemChanges, NewItem
from app.domain.errors import ItemAlreadyExists


class InMemoryItemRepository:
    """Safe under concurrent requests on one event loop.

    No method awaits anything: a coroutine runs from the name check to the insert without
    giving another one the chance to run in between, so no lock is needed.
    """

    def __init__(self) -> None:
        self._items: dict[int, Item] = {}
        self._names: set[str] = set()
        self._next_id = 1

    async def add(self, item: NewItem) -> Item:
        if item.name in self._names:
            raise ItemAlreadyExists(item.name)
        stored = Item(
            id=self._next_id,
            name=item.name,
            description=item.description,
            price_cents=item.price_cents,
            owner_id=item.owner_id,
        )
        self._items[stored.id] = stored
        self._names.add(stored.name)
        self._next_id += 1
        return stored

    async def get(self, item_id: int) -> Item | None:
        return self._items.get(item_id)

    async def list_page(self, offset: int, limit: int) -> list[Item]:
        return [self._items[key] for key in sorted(self._items)][offset : offset + limit]

    async def count(self) -> int:
        return len(self._items)

    async def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        item = self._items.get(item_id)
        if item is None or item.owner_id != owner_id:
            return None
        name = item.name if changes.name is UNCHANGED else changes.name
        if name != item.name and name in self._names:
            raise ItemAlreadyExists(name)
        updated = replace(
            item,
            name=name,
            price_cents=item.price_cents
            if changes.price_cents is UNCHANGED
            else changes.price_cents,
            description=item.description
            if changes.description is UNCHANGED
            else changes.description,
        )
        self._names.discard(item.name)
        self._names.add(updated.name)
        self._items[item_id] = updated
        return updated

    async def delete(self, item_id: int, owner_id: int) -> bool:
        item = self._items.get(item_id)
        if item is None or item.owner_id != owner_id:
            return False
        del self._items[item_id]
        self._names.discard(item.name)
        return True
