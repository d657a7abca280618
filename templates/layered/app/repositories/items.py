"""Queries for items: models in, models out. No business rules here.

Every call opens a session of its own and closes it before returning, so a request holds a
pooled connection only while one call runs, in the one thread that runs it, and never while it
waits for anything else. Under load, requests then queue for connections without one holding
what another needs. Models come back detached, their columns loaded.

The writes that need an owner (update, delete) name it in their WHERE clause: one statement
checks and writes, so no other request can come between a check and the write.
"""

from typing import Any

from sqlalchemy import delete, func, select, update
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session, sessionmaker

from app.models import Item
from app.repositories.errors import DuplicateError


class ItemRepository:
    def __init__(self, sessions: sessionmaker[Session]) -> None:
        self.sessions = sessions

    def get(self, item_id: int) -> Item | None:
        with self.sessions() as session:
            return session.get(Item, item_id)

    def page(self, offset: int, limit: int) -> tuple[list[Item], int]:
        """One page of items ordered by id, and the count of all items."""
        query = select(Item).order_by(Item.id).offset(offset).limit(limit)
        with self.sessions() as session:
            items = list(session.scalars(query))
            total = session.scalar(select(func.count()).select_from(Item)) or 0
        return items, total

    def add(self, item: Item) -> Item:
        """Insert the item; DuplicateError when its name is taken.

        The unique constraint decides, so two requests racing for one name cannot both win.
        """
        try:
            with self.sessions.begin() as session:
                session.add(item)
        except IntegrityError:
            raise DuplicateError(item.name) from None
        return item

    def update(self, item_id: int, owner_id: int, values: dict[str, Any]) -> Item | None:
        """Set the given columns of the owner's item; None when the owner has no such item,
        DuplicateError when the new name is taken."""
        owned = (Item.id == item_id, Item.owner_id == owner_id)
        try:
            with self.sessions.begin() as session:
                if not values:
                    return session.scalar(select(Item).where(*owned))
                statement = update(Item).where(*owned).values(values).returning(Item)
                return session.scalar(statement)
        except IntegrityError:
            raise DuplicateError(values.get("name")) from None

    def delete(self, item_id: int, owner_id: int) -> bool:
        """Delete the owner's item in one statement; False when the owner had no such item."""
        statement = (
            delete(Item).where(Item.id == item_id, Item.owner_id == owner_id).returning(Item.id)
        )
        with self.sessions.begin() as session:
            deleted = session.scalar(statement)
        return deleted is not None
