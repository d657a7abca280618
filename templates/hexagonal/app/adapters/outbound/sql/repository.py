"""The ItemRepository port on SQLAlchemy: rows in, domain items out.

Every call is one transaction in a session of its own, opened and closed within the call.
A request therefore holds a pooled connection only while one call runs, in the thread
that runs it, and never while it waits for anything else: under load, requests queue
for connections without one holding what another needs.
"""

from sqlalchemy import Engine, delete, select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import sessionmaker

from app.adapters.outbound.sql.database import storage_errors
from app.adapters.outbound.sql.tables import ItemRow
from app.core.model import Item, ItemAlreadyExists, NewItem
from app.core.ports import ItemRepository


def _to_entity(row: ItemRow) -> Item:
    return Item(id=row.id, name=row.name, price_cents=row.price_cents, description=row.description)


class SqlItemRepository(ItemRepository):
    def __init__(self, engine: Engine) -> None:
        # Rows stay readable after their session commits and closes.
        self._sessions = sessionmaker(engine, expire_on_commit=False)

    def add(self, item: NewItem) -> Item:
        row = ItemRow(name=item.name, description=item.description, price_cents=item.price_cents)
        with storage_errors():
            try:
                with self._sessions.begin() as session:
                    session.add(row)
            except IntegrityError as error:
                # The unique constraint on the name decides: the check and the insert are
                # one step, so of two concurrent adds exactly one wins.
                raise ItemAlreadyExists(item.name) from error
        return _to_entity(row)

    def get(self, item_id: int) -> Item | None:
        with storage_errors(), self._sessions() as session:
            row = session.get(ItemRow, item_id)
            return None if row is None else _to_entity(row)

    def list_items(self, offset: int, limit: int) -> list[Item]:
        with storage_errors(), self._sessions() as session:
            rows = session.scalars(select(ItemRow).order_by(ItemRow.id).offset(offset).limit(limit))
            return [_to_entity(row) for row in rows]

    def delete(self, item_id: int) -> bool:
        # One statement: two concurrent deletes of one item cannot both find it.
        with storage_errors(), self._sessions.begin() as session:
            deleted = session.scalar(
                delete(ItemRow).where(ItemRow.id == item_id).returning(ItemRow.id)
            )
            return deleted is not None
