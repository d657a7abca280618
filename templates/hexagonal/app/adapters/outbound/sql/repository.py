"""The ItemRepository port on SQLAlchemy: rows in, domain items out."""

from typing import List, Optional

from sqlalchemy import select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session

from app.adapters.outbound.sql.tables import ItemRow
from app.core.model import Item, ItemAlreadyExists
from app.core.ports import ItemRepository


def _to_entity(row: ItemRow) -> Item:
    return Item(id=row.id, name=row.name, description=row.description, price=row.price)


class SqlItemRepository(ItemRepository):
    def __init__(self, session: Session) -> None:
        self.session = session

    def add(self, item: Item) -> Item:
        row = ItemRow(name=item.name, description=item.description, price=item.price)
        self.session.add(row)
        try:
            self.session.commit()
        except IntegrityError:
            # Another request took the name between the use case's check and now.
            self.session.rollback()
            raise ItemAlreadyExists(item.name)
        return _to_entity(row)

    def get(self, item_id: int) -> Optional[Item]:
        row = self.session.get(ItemRow, item_id)
        return None if row is None else _to_entity(row)

    def get_by_name(self, name: str) -> Optional[Item]:
        row = self.session.scalars(select(ItemRow).where(ItemRow.name == name)).first()
        return None if row is None else _to_entity(row)

    def list(self, offset: int = 0, limit: int = 100) -> List[Item]:
        rows = self.session.scalars(
            select(ItemRow).order_by(ItemRow.id).offset(offset).limit(limit)
        )
        return [_to_entity(row) for row in rows]

    def delete(self, item_id: int) -> bool:
        row = self.session.get(ItemRow, item_id)
        if row is None:
            return False
        self.session.delete(row)
        self.session.commit()
        return True
