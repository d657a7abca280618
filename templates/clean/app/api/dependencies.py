"""How a request gets its database and its use cases: the one place that picks the
implementations of the ports."""

from typing import Annotated

from fastapi import Depends, Request

from app.application.items import ItemService
from app.infrastructure.database import Database
from app.infrastructure.sql_item_repository import SqlItemRepository


def get_database(request: Request) -> Database:
    # Put in the lifespan's state by app.main.
    database: Database = request.state.database
    return database


DatabaseDep = Annotated[Database, Depends(get_database)]


def get_item_service(database: DatabaseDep) -> ItemService:
    # No session is opened here, and none is left for a teardown to close: the repository
    # opens one per call (see sql_item_repository.py). A teardown runs in a worker thread
    # of its own, which under load may never come while the pool waits for its connection.
    return ItemService(SqlItemRepository(database.sessions, database.write_lock))


ItemServiceDep = Annotated[ItemService, Depends(get_item_service)]
