"""Queries for items: models in, models out. No business rules here.

Every call opens a session of its own and closes it before returning, so a request holds a
pooled connection only while one call runs, in the one thread that runs it, and never while it
waits for anything else. Under load, requests then queue for connections without one holding
what another needs. Models come back detached, their columns loaded.
"""

from sqlalchemy import delete, select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session, sessionmaker

from app.models import Item


class ItemRepository:
    def __init__(self, sessions: sessionmaker[Session]) -> None:
        self.sessions = sessions

    def get(self, item_id: int) -> Item | None:
        with self.sessions() as session:
            return session.get(Item, item_id)

    def page(self, offset: int, limit: int) -> list[Item]:
        query = select(Item).order_by(Item.id).offset(offset).limit(limit)
        with self.sessions() as session:
            return list(session.scalars(query))

    def add(self, item: Item) -> Item | None:
        """Insert the item; None when its name is taken.

        The unique constraint decides, so two requests racing for one name cannot both win.
        """
        try:
            with self.sessions.begin() as session:
                session.add(item)
        except IntegrityError:
            return None
        return item

    def delete(self, item_id: int) -> bool:
        """Delete the item in one statement; False when there was none."""
        with self.sessions.begin() as session:
            deleted = session.scalar(delete(Item).where(Item.id == item_id).returning(Item.id))
        return deleted is not None
