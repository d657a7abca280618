"""ItemRepository on SQLAlchemy's asyncio session: rows in, entities out."""

from typing import Any

from sqlalchemy import delete, func, select, update
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncSession

from app.domain.entities import UNCHANGED, Item, ItemChanges, NewItem
from app.domain.errors import ItemAlreadyExists
from app.infrastructure.models import ItemRow


def _to_entity(row: ItemRow) -> Item:
    return Item(
        id=row.id,
        name=row.name,
        description=row.description,
        price_cents=row.price_cents,
        owner_id=row.owner_id,
    )


def _values(changes: ItemChanges) -> dict[str, Any]:
    given = {
        "name": changes.name,
        "price_cents": changes.price_cents,
        "description": changes.description,
    }
    return {column: value for column, value in given.items() if value is not UNCHANGED}


class SqlItemRepository:
    def __init__(self, session: AsyncSession) -> None:
        self._session = session

    async def add(self, item: NewItem) -> Item:
        row = ItemRow(
            name=item.name,
            description=item.description,
            price_cents=item.price_cents,
            owner_id=item.owner_id,
        )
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

    async def count(self) -> int:
        total = await self._session.scalar(select(func.count()).select_from(ItemRow))
        return total or 0

    async def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        mine = (ItemRow.id == item_id) & (ItemRow.owner_id == owner_id)
        values = _values(changes)
        if not values:
            row = await self._session.scalar(select(ItemRow).where(mine))
            return None if row is None else _to_entity(row)
        # One statement: the owner check and the change cannot be split by another request.
        statement = update(ItemRow).where(mine).values(values).returning(ItemRow)
        try:
            row = await self._session.scalar(
                statement, execution_options={"synchronize_session": False}
            )
            await self._session.commit()
        except IntegrityError as error:
            await self._session.rollback()
            raise ItemAlreadyExists(str(values["name"])) from error
        return None if row is None else _to_entity(row)

    async def delete(self, item_id: int, owner_id: int) -> bool:
        # One statement, no read first: nothing can slip in between a lookup and the delete.
        deleted = await self._session.scalar(
            delete(ItemRow)
            .where(ItemRow.id == item_id, ItemRow.owner_id == owner_id)
            .returning(ItemRow.id)
        )
        await self._session.commit()
        return deleted is not None
