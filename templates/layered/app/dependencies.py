"""Dependencies the routers ask for with Depends: a session, and services built on it."""

from typing import Iterator

from fastapi import Depends, Request
from sqlalchemy.orm import Session

from app.repositories.items import ItemRepository
from app.services.items import ItemService


def get_db(request: Request) -> Iterator[Session]:
    session = request.app.state.db.session()
    try:
        yield session
    finally:
        session.close()


def get_item_service(db: Session = Depends(get_db)) -> ItemService:
    return ItemService(ItemRepository(db))
