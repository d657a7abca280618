"""Database access for items: queries in, models out. No business rules here."""

from typing import List, Optional

from sqlalchemy import select
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session

from app.models import Item


class ItemRepository:
    def __init__(self, session: Session) -> None:
        self.session = session

    def get(self, item_id: int) -> Optional[Item]:
        return self.session.get(Item, item_id)

    def list(self, offset: int = 0, limit: int = 100) -> List[Item]:
        query = select(Item).order_by(Item.id).offset(offset).limit(limit)
        return list(self.session.scalars(query))

    def add(self, item: Item) -> Optional[Item]:
        """Insert the item; None if a unique column (the name) is already taken."""
        self.session.add(item)
        try:
            self.session.commit()
        except IntegrityError:
            self.session.rollback()
            return None
        return item

    def delete(self, item: Item) -> None:
        self.session.delete(item)
        self.session.commit()
