"""Use cases for items. They speak only to the domain and its ports."""

from app.domain.entities import Item, ItemChanges, NewItem, Page
from app.domain.errors import ItemNotFound
from app.domain.ports import ItemRepository


class ItemService:
    def __init__(self, items: ItemRepository) -> None:
        self._items = items

    def create(
        self, name: str, price_cents: int, owner_id: int, description: str | None = None
    ) -> Item:
        return self._items.add(
            NewItem(name=name, price_cents=price_cents, owner_id=owner_id, description=description)
        )

    def get(self, item_id: int) -> Item:
        item = self._items.get(item_id)
        if item is None:
            raise ItemNotFound(item_id)
        return item

    def list_page(self, offset: int = 0, limit: int = 50) -> Page:
        return self._items.list_page(offset=offset, limit=limit)

    def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item:
        # Someone else's item is answered as a missing one: its owner's business alone.
        item = self._items.update(item_id, owner_id, changes)
        if item is None:
            raise ItemNotFound(item_id)
        return item

    def delete(self, item_id: int, owner_id: int) -> None:
        if not self._items.delete(item_id, owner_id):
            raise ItemNotFound(item_id)
