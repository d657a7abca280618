"""The application's use cases. Inbound adapters call them; they call ports."""

from app.core.model import Item, ItemNotFound, NewItem
from app.core.ports import ItemRepository


class ItemService:
    def __init__(self, items: ItemRepository) -> None:
        self._items = items

    def create(self, item: NewItem) -> Item:
        # The repository refuses a taken name atomically; checking here first would only
        # open a window between the check and the insert.
        return self._items.add(item)

    def get(self, item_id: int) -> Item:
        item = self._items.get(item_id)
        if item is None:
            raise ItemNotFound(item_id)
        return item

    def list_items(self, offset: int, limit: int) -> list[Item]:
        return self._items.list_items(offset=offset, limit=limit)

    def delete(self, item_id: int) -> None:
        if not self._items.delete(item_id):
            raise ItemNotFound(item_id)
