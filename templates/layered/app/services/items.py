"""Business rules for items. Knows nothing of HTTP: it raises errors, routers answer."""

import logging

from app.models import Item
from app.repositories.items import ItemRepository
from app.schemas import ItemCreate

logger = logging.getLogger(__name__)


class ItemNotFoundError(Exception):
    pass


class ItemNameTakenError(Exception):
    pass


class ItemService:
    def __init__(self, repository: ItemRepository) -> None:
        self.repository = repository

    def create(self, data: ItemCreate) -> Item:
        item = Item(name=data.name, description=data.description, price_cents=data.price_cents)
        created = self.repository.add(item)
        if created is None:
            raise ItemNameTakenError(data.name)
        logger.info("Created item %d", created.id)
        return created

    def get(self, item_id: int) -> Item:
        item = self.repository.get(item_id)
        if item is None:
            raise ItemNotFoundError(item_id)
        return item

    def page(self, offset: int, limit: int) -> list[Item]:
        return self.repository.page(offset, limit)

    def delete(self, item_id: int) -> None:
        if not self.repository.delete(item_id):
            raise ItemNotFoundError(item_id)
        logger.info("Deleted item %d", item_id)
