"""ItemRepository on SQLAlchemy: rows in, entities out.

Every call is one transaction in a session of its own, opened and closed within the call.
A request therefore holds a pooled connection only while a call of its use case runs,
in the thread that runs it, and never while it waits for anything else: under load,
requests queue for connections without one holding what another needs.

Writes run under the write lock they are given (Database.write_lock: on SQLite, the
writers of this process take turns on it). A database that is down or failing surfaces as
StorageUnavailable, as the port says.
"""

from contextlib import AbstractContextManager, nullcontext

from sqlalchemy import delete, func, select, update
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session, sessionmaker

from app.domain.entities import Item, ItemChanges, NewItem, Page
from app.domain.errors import ItemAlreadyExists
from app.infrastructure.database import unavailable_as_storage_error
from app.infrastructure.models import ItemRow


def _to_entity(row: ItemRow) -> Item:
    return Item(
        id=row.id,
        name=row.name,
        description=row.description,
        price_cents=row.price_cents,
        owner_id=row.owner_id,
    )


class SqlItemRepository:
    def __init__(
        self,
        sessions: sessionmaker[Session],
        write_lock: AbstractContextManager[object] | None = None,
    ) -> None:
        self._sessions = sessions
        # Held around each write transaction (Database.write_lock).
        self._write_lock = nullcontext() if write_lock is None else write_lock

    def add(self, item: NewItem) -> Item:
        row = ItemRow(
            name=item.name,
            description=item.description,
            price_cents=item.price_cents,
            owner_id=item.owner_id,
        )
        try:
            with (
                self._write_lock,
                unavailable_as_storage_error(),
                self._sessions.begin() as session,
            ):
                session.add(row)
        except IntegrityError as error:
            # The unique constraint on the name decides, so concurrent adds cannot both win.
            raise ItemAlreadyExists(item.name) from error
        return _to_entity(row)

    def get(self, item_id: int) -> Item | None:
        with unavailable_as_storage_error(), self._sessions() as session:
            row = session.get(ItemRow, item_id)
            return None if row is None else _to_entity(row)

    def list_page(self, offset: int, limit: int) -> Page:
        with unavailable_as_storage_error(), self._sessions() as session:
            rows = session.scalars(select(ItemRow).order_by(ItemRow.id).offset(offset).limit(limit))
            items = [_to_entity(row) for row in rows]
            total = session.scalar(select(func.count()).select_from(ItemRow)) or 0
            return Page(items=items, total=total)

    def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        values = changes.as_dict()
        owned = (ItemRow.id == item_id) & (ItemRow.owner_id == owner_id)
        if not values:
            with unavailable_as_storage_error(), self._sessions() as session:
                row = session.scalars(select(ItemRow).where(owned)).one_or_none()
                return None if row is None else _to_entity(row)
        try:
            with (
                self._write_lock,
                unavailable_as_storage_error(),
                self._sessions.begin() as session,
            ):
                # One statement that checks the owner and changes the row: no other
                # request can come between the check and the write.
                result = session.connection().execute(update(ItemRow).where(owned).values(values))
                if result.rowcount == 0:
                    return None
                row = session.scalars(select(ItemRow).where(ItemRow.id == item_id)).one()
                return _to_entity(row)
        except IntegrityError as error:
            raise ItemAlreadyExists(str(values.get("name"))) from error

    def delete(self, item_id: int, owner_id: int) -> bool:
        # One statement: of two concurrent deletes of an item, one removes it and the other
        # finds nothing, where a read followed by a delete would fail the second; and the
        # owner is checked in the same step.
        with self._write_lock, unavailable_as_storage_error(), self._sessions.begin() as session:
            result = session.connection().execute(
                delete(ItemRow).where(ItemRow.id == item_id, ItemRow.owner_id == owner_id)
            )
            return result.rowcount > 0
