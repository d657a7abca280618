"""Use cases for items. They speak only to the domain and its ports."""

from typing import List, Optional

from app.domain.entities import Item
from app.domain.errors import ItemAlreadyExists, ItemNotFound
from app.domain.ports import ItemRepository


def create_item(
    items: ItemRepository, name: str, price: float, description: Optional[str] = None
) -> Item:
    if items.get_by_name(name) is not None:
        raise ItemAlreadyExists(name)
    return items.add(Item(name=name, price=price, description=description))


def get_item(items: ItemRepository, item_id: int) -> Item:
    item = items.get(item_id)
    if item is None:
        raise ItemNotFound(item_id)
    return item


def list_items(items: ItemRepository, offset: int = 0, limit: int = 100) -> List[Item]:
    return items.list(offset=offset, limit=limit)


def delete_item(items: ItemRepository, item_id: int) -> None:
    if not items.delete(item_id):
        raise ItemNotFound(item_id)
