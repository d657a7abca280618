"""The application's use cases. Inbound adapters call them; they call ports."""

from typing import List, Optional

from app.core.model import Item, ItemAlreadyExists, ItemNotFound
from app.core.ports import ItemRepository


class ItemService:
    def __init__(self, items: ItemRepository) -> None:
        self.items = items

    def create(self, name: str, price: float, description: Optional[str] = None) -> Item:
        if self.items.get_by_name(name) is not None:
            raise ItemAlreadyExists(name)
        return self.items.add(Item(name=name, price=price, description=description))

    def get(self, item_id: int) -> Item:
        item = self.items.get(item_id)
        if item is None:
            raise ItemNotFound(item_id)
        return item

    def list(self, offset: int = 0, limit: int = 100) -> List[Item]:
        return self.items.list(offset=offset, limit=limit)

    def delete(self, item_id: int) -> None:
        if not self.items.delete(item_id):
            raise ItemNotFound(item_id)
