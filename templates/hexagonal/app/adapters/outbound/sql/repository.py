"""The ItemRepository port on SQLAlchemy: rows in, domain items out."""

from sqlalchemy import select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session

from app.adapters.outbound.sql.tables import ItemRow
from app.core.model import Item, ItemAlreadyExists, NewItem
from app.core.ports import ItemRepository


def _to_entity(row: ItemRow) -> Item:
    return Item(id=row.id, name=row.name, price_cents=row.price_cents, description=row.description)


class SqlItemRepository(ItemRepository):
    def __init__(self, session: Session) -> None:
        self._session = session

    def add(self, item: NewItem) -> Item:
        row = ItemRow(name=item.name, description=item.description, price_cents=item.price_cents)
        self._session.add(row)
        try:
            # The unique constraint on the name decides: the check and the insert are one step.
            self._session.commit()
        except IntegrityError as error:
            self._session.rollback()
            raise ItemAlreadyExists(item.name) from error
        return _to_entity(row)

    def get(self, item_id: int) -> Item | None:
        row = self._session.get(ItemRow, item_id)
        return None if row is None else _to_entity(row)

    def list_items(self, offset: int, limit: int) -> list[Item]:
        rows = self._session.scalars(
            select(ItemRow).order_by(ItemRow.id).offset(offset).limit(limit)
        )
        return [_to_entity(row) for row in rows]

    def delete(self, item_id: int) -> bool:
        row = self._session.get(ItemRow, item_id)
        if row is None:
            return False
        self._session.delete(row)
        self._session.commit()
        return True
