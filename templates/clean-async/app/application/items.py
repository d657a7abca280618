"""Use cases for items. They speak only to the domain and its ports."""

from app.domain.entities import Item, ItemChanges, ItemPage, NewItem
from app.domain.errors import ItemNotFound
from app.domain.ports import ItemRepository


class ItemService:
    def __init__(self, items: ItemRepository) -> None:
        self._items = items

    async def create(
        self, name: str, price_cents: int, owner_id: int, description: str | None = None
    ) -> Item:
        return await self._items.add(
            NewItem(name=name, price_cents=price_cents, owner_id=owner_id, description=description)
        )

    async def get(self, item_id: int) -> Item:
        item = await self._items.get(item_id)
        if item is None:
            raise ItemNotFound(item_id)
        return item

    async def list_page(self, offset: int = 0, limit: int = 50) -> ItemPage:
        items = await self._items.list_page(offset=offset, limit=limit)
        return ItemPage(items=items, total=await self._items.count())

    async def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item:
        # Another owner's item is answered as a missing one: its existence is not revealed.
        item = await self._items.update(item_id, owner_id, changes)
        if item is None:
            raise ItemNotFound(item_id)
        return item

    async def delete(self, item_id: int, owner_id: int) -> None:
        if not await self._items.delete(item_id, owner_id):
            raise ItemNotFound(item_id)
