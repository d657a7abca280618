"""ItemRepository on SQLAlchemy: rows in, entities out."""

from sqlalchemy import select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session

from app.domain.entities import Item, NewItem
from app.domain.errors import ItemAlreadyExists
from app.infrastructure.models import ItemRow


def _to_entity(row: ItemRow) -> Item:
    return Item(id=row.id, name=row.name, description=row.description, price_cents=row.price_cents)


class SqlItemRepository:
    def __init__(self, session: Session) -> None:
        self._session = session

    def add(self, item: NewItem) -> Item:
        row = ItemRow(name=item.name, description=item.description, price_cents=item.price_cents)
        self._session.add(row)
        try:
            self._session.commit()
        except IntegrityError as error:
            # The unique constraint on the name decides, so concurrent adds cannot both win.
            self._session.rollback()
            raise ItemAlreadyExists(item.name) from error
        return _to_entity(row)

    def get(self, item_id: int) -> Item | None:
        row = self._session.get(ItemRow, item_id)
        return None if row is None else _to_entity(row)

    def list_page(self, offset: int, limit: int) -> list[Item]:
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
