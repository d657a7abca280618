"""Dependency wiring: how a request gets its session and its use cases.

Every dependency is a coroutine function, so FastAPI runs it on the event loop instead of
handing it to a worker thread.
"""

from collections.abc import AsyncIterator
from typing import Annotated

from fastapi import Depends, Request
from sqlalchemy.ext.asyncio import AsyncSession

from app.application.items import ItemService
from app.infrastructure.database import Database
from app.infrastructure.sql_item_repository import SqlItemRepository


def database_of(request: Request) -> Database:
    database = request.app.state.database
    if not isinstance(database, Database):
        raise RuntimeError("the app's lifespan has not run: no database")
    return database


async def get_database(request: Request) -> Database:
    return database_of(request)


DatabaseDep = Annotated[Database, Depends(get_database)]


async def get_session(database: DatabaseDep) -> AsyncIterator[AsyncSession]:
    async with database.session() as session:
        yield session


SessionDep = Annotated[AsyncSession, Depends(get_session)]


async def get_item_service(session: SessionDep) -> ItemService:
    return ItemService(SqlItemRepository(session))


ItemServiceDep = Annotated[ItemService, Depends(get_item_service)]
