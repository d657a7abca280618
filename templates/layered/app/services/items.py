"""Business rules for items. Knows nothing of HTTP: it raises errors, routers answer."""

import logging

from app.models import Item, User
from app.repositories.errors import DuplicateError
from app.repositories.items import ItemRepository
from app.schemas import ItemCreate, ItemUpdate
from app.schemas.items import to_cents

logger = logging.getLogger(__name__)


class ItemNotFoundError(Exception):
    """No such item, or not one of the caller's: the two answer alike, so that nobody learns
    which ids belong to others."""


class ItemNameTakenError(Exception):
    pass


class ItemService:
    def __init__(self, repository: ItemRepository) -> None:
        self.repository = repository

    def create(self, data: ItemCreate, owner: User) -> Item:
        item = Item(
            name=data.name,
            description=data.description,
            price_cents=data.price_cents,
            owner_id=owner.id,
        )
        try:
            created = self.repository.add(item)
        except DuplicateError:
            raise ItemNameTakenError(data.name) from None
        logger.info("User %d created item %d", owner.id, created.id)
        return created

    def get(self, item_id: int) -> Item:
        item = self.repository.get(item_id)
        if item is None:
            raise ItemNotFoundError(item_id)
        return item

    def page(self, offset: int, limit: int) -> tuple[list[Item], int]:
        return self.repository.page(offset, limit)

    def update(self, item_id: int, data: ItemUpdate, owner: User) -> Item:
        # The schema refuses a null name or price, so None here means "not sent".
        values: dict[str, object] = {}
        if data.name is not None:
            values["name"] = data.name
        if "description" in data.model_fields_set:
            values["description"] = data.description
        if data.price is not None:
            values["price_cents"] = to_cents(data.price)
        try:
            item = self.repository.update(item_id, owner.id, values)
        except DuplicateError:
            raise ItemNameTakenError(data.name) from None
        if item is None:
            raise ItemNotFoundError(item_id)
        if values:
            logger.info("User %d updated item %d", owner.id, item_id)
        return item

    def delete(self, item_id: int, owner: User) -> None:
        if not self.repository.delete(item_id, owner.id):
            raise ItemNotFoundError(item_id)
        logger.info("User %d deleted item %d", owner.id, item_id)
