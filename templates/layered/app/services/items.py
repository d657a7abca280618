"""Business rules for items. Knows nothing of HTTP: it raises errors, routers answer."""

from typing import List

from app.models import Item
from app.repositories.items import ItemRepository
from app.schemas import ItemCreate


class ItemNotFoundError(Exception):
    pass


class ItemNameTakenError(Exception):
    pass


class ItemService:
    def __init__(self, repository: ItemRepository) -> None:
        self.repository = repository

    def create(self, data: ItemCreate) -> Item:
        row = Item(name=data.name, description=data.description, price=data.price)
        # The unique name column decides, so two requests racing for a name cannot both win.
        created = self.repository.add(row)
        if created is None:
            raise ItemNameTakenError(data.name)
        return created

    def get(self, item_id: int) -> Item:
        item = self.repository.get(item_id)
        if item is None:
            raise ItemNotFoundError(item_id)
        return item

    def list(self, offset: int = 0, limit: int = 100) -> List[Item]:
        return self.repository.list(offset=offset, limit=limit)

    def delete(self, item_id: int) -> None:
        self.repository.delete(self.get(item_id))
