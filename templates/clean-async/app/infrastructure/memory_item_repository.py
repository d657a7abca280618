"""ItemRepository in a dict: for tests and for trying the use cases without a database."""

from app.domain.entities import Item, NewItem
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
        )
        self._items[stored.id] = stored
        self._names.add(stored.name)
        self._next_id += 1
        return stored

    async def get(self, item_id: int) -> Item | None:
        return self._items.get(item_id)

    async def list_page(self, offset: int, limit: int) -> list[Item]:
        return [self._items[key] for key in sorted(self._items)][offset : offset + limit]

    async def delete(self, item_id: int) -> bool:
        item = self._items.pop(item_id, None)
        if item is None:
            return False
        self._names.discard(item.name)
        return True
