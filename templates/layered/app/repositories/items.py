"""Queries for items: models in, models out. No business rules here."""

from sqlalchemy import delete, select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session

from app.models import Item


class ItemRepository:
    def __init__(self, session: Session) -> None:
        self.session = session

    def get(self, item_id: int) -> Item | None:
        return self.session.get(Item, item_id)

    def page(self, offset: int, limit: int) -> list[Item]:
        query = select(Item).order_by(Item.id).offset(offset).limit(limit)
        return list(self.session.scalars(query))

    def add(self, item: Item) -> Item | None:
        """Insert the item; None when its name is taken.

        The unique constraint decides, so two requests racing for one name cannot both win.
        """
        self.session.add(item)
        try:
            self.session.commit()
        except IntegrityError:
            self.session.rollback()
            return None
        return item

    def delete(self, item_id: int) -> bool:
        """Delete the item in one statement; False when there was none."""
        deleted = self.session.scalar(delete(Item).where(Item.id == item_id).returning(Item.id))
        self.session.commit()
        return deleted is not None
