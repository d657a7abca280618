"""ItemRepository on SQLAlchemy's asyncio session: rows in, entities out."""

from sqlalchemy import delete, select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncSession

from app.domain.entities import Item, NewItem
from app.domain.errors import ItemAlreadyExists
from app.infrastructure.models import ItemRow


def _to_entity(row: ItemRow) -> Item:
    return Item(id=row.id, name=row.name, description=row.description, price_cents=row.price_cents)


class SqlItemRepository:
    def __init__(self, session: AsyncSession) -> None:
        self._session = session

    async def add(self, item: NewItem) -> Item:
        row = ItemRow(name=item.name, description=item.description, price_cents=item.price_cents)
        self._session.add(row)
        try:
            await self._session.commit()
        except IntegrityError as error:
            # The unique index on the name decides: of two concurrent inserts, one fails here.
            await self._session.rollback()
            raise ItemAlreadyExists(item.name) from error
        return _to_entity(row)

    async def get(self, item_id: int) -> Item | None:
        row = await self._session.get(ItemRow, item_id)
        return None if row is None else _to_entity(row)

    async def list_page(self, offset: int, limit: int) -> list[Item]:
        rows = await self._session.scalars(
            select(ItemRow).order_by(ItemRow.id).offset(offset).limit(limit)
        )
        return [_to_entity(row) for row in rows]

    async def delete(self, item_id: int) -> bool:
        # One statement, no read first: nothing can slip in between a lookup and the delete.
        deleted = await self._session.scalar(
            delete(ItemRow).where(ItemRow.id == item_id).returning(ItemRow.id)
        )
        await self._session.commit()
        return deleted is not None
