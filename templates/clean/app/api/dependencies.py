"""How a request gets its database session and its use cases: the one place that picks
the implementations of the ports."""

from collections.abc import Iterator
from typing import Annotated

from fastapi import Depends, Request
from sqlalchemy.orm import Session

from app.application.items import ItemService
from app.infrastructure.database import Database
from app.infrastructure.sql_item_repository import SqlItemRepository


def get_database(request: Request) -> Database:
    # Put in the lifespan's state by app.main.
    database: Database = request.state.database
    return database


DatabaseDep = Annotated[Database, Depends(get_database)]


def get_session(database: DatabaseDep) -> Iterator[Session]:
    with database.session() as session:
        yield session


SessionDep = Annotated[Session, Depends(get_session)]


def get_item_service(session: SessionDep) -> ItemService:
    return ItemService(SqlItemRepository(session))


ItemServiceDep = Annotated[ItemService, Depends(get_item_service)]
