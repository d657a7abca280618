"""The repository ports on SQLAlchemy: rows in, domain objects out.

Every call is one transaction in a session of its own, opened and closed within the call.
A request therefore holds a pooled connection only while one call runs, in the thread
that runs it, and never while it waits for anything else: under load, requests queue
for connections without one holding what another needs.
"""

from typing import Any

from sqlalchemy import Engine, delete, func, select, update
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import sessionmaker

from app.adapters.outbound.sql.database import storage_errors
from app.adapters.outbound.sql.tables import ItemRow, UserRow
from app.core.model import (
    UNSET,
    EmailAlreadyRegistered,
    Item,
    ItemAlreadyExists,
    ItemChanges,
    ItemPage,
    NewItem,
    NewUser,
    User,
)
from app.core.ports import ItemRepository, UserRepository


def _to_item(row: ItemRow) -> Item:
    return Item(
        id=row.id,
        name=row.name,
        price_cents=row.price_cents,
        owner_id=row.owner_id,
        description=row.description,
    )


def _to_user(row: UserRow) -> User:
    return User(id=row.id, email=row.email, password_hash=row.password_hash)


class SqlItemRepository(ItemRepository):
    def __init__(self, engine: Engine) -> None:
        # Rows stay readable after their session commits and closes.
        self._sessions = sessionmaker(engine, expire_on_commit=False)

    def add(self, item: NewItem) -> Item:
        row = ItemRow(
            name=item.name,
            description=item.description,
            price_cents=item.price_cents,
            owner_id=item.owner_id,
        )
        with storage_errors():
            try:
                with self._sessions.begin() as session:
                    session.add(row)
            except IntegrityError as error:
                # The unique constraint on the name decides: the check and the insert are
                # one step, so of two concurrent adds exactly one wins.
                raise ItemAlreadyExists(item.name) from error
        return _to_item(row)

    def get(self, item_id: int) -> Item | None:
        with storage_errors(), self._sessions() as session:
            row = session.get(ItemRow, item_id)
            return None if row is None else _to_item(row)

    def list_items(self, offset: int, limit: int) -> ItemPage:
        # One transaction, so that the page and the total agree with each other.
        with storage_errors(), self._sessions.begin() as session:
            rows = session.scalars(select(ItemRow).order_by(ItemRow.id).offset(offset).limit(limit))
            items = [_to_item(row) for row in rows]
            total = session.scalar(select(func.count()).select_from(ItemRow)) or 0
            return ItemPage(items=items, total=total)

    def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        values: dict[str, Any] = {}
        if changes.name is not UNSET:
            values["name"] = changes.name
        if changes.price_cents is not UNSET:
            values["price_cents"] = changes.price_cents
        if changes.description is not UNSET:
            values["description"] = changes.description
        mine = (ItemRow.id == item_id) & (ItemRow.owner_id == owner_id)
        with storage_errors():
            try:
                with self._sessions.begin() as session:
                    if not values:
                        row = session.scalar(select(ItemRow).where(mine))
                    else:
                        # One statement: the owner check and the change cannot be split.
                        row = session.scalar(
                            update(ItemRow).where(mine).values(values).returning(ItemRow)
                        )
                    return None if row is None else _to_item(row)
            except IntegrityError as error:
                raise ItemAlreadyExists(str(values.get("name"))) from error

    def delete(self, item_id: int, owner_id: int) -> bool:
        # One statement: two concurrent deletes of one item cannot both find it, and the
        # owner check and the delete cannot be split.
        with storage_errors(), self._sessions.begin() as session:
            deleted = session.scalar(
                delete(ItemRow)
                .where(ItemRow.id == item_id, ItemRow.owner_id == owner_id)
                .returning(ItemRow.id)
            )
            return deleted is not None


class SqlUserRepository(UserRepository):
    def __init__(self, engine: Engine) -> None:
        self._sessions = sessionmaker(engine, expire_on_commit=False)

    def add(self, user: NewUser) -> User:
        row = UserRow(email=user.email, password_hash=user.password_hash)
        with storage_errors():
            try:
                with self._sessions.begin() as session:
                    session.add(row)
            except IntegrityError as error:
                # The unique constraint on the email decides, as for item names.
                raise EmailAlreadyRegistered from error
        return _to_user(row)

    def get(self, user_id: int) -> User | None:
        with storage_errors(), self._sessions() as session:
            row = session.get(UserRow, user_id)
            return None if row is None else _to_user(row)

    def get_by_email(self, email: str) -> User | None:
        if "\x00" in email:
            # No stored email holds NUL (sign-up refuses it), and PostgreSQL would refuse
            # the query itself: a login form may send anything.
            return None
        with storage_errors(), self._sessions() as session:
            row = session.scalar(select(UserRow).where(UserRow.email == email))
            return None if row is None else _to_user(row)
