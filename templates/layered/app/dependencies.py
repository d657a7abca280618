"""Services built per request on the app's session factory, as Annotated aliases.

The dependencies are `async def`: they only build objects, so they run on the event loop
instead of taking a worker thread. No session is opened here: each repository call opens and
closes its own, in the thread that runs the route.
"""

from typing import Annotated

from fastapi import Depends, Request
from sqlalchemy.orm import Session, sessionmaker

from app.core.db import Database
from app.repositories.database import DatabaseRepository
from app.repositories.items import ItemRepository
from app.services.health import HealthService
from app.services.items import ItemService


def _sessions(request: Request) -> sessionmaker[Session]:
    database: Database = request.app.state.database
    return database.sessions


async def get_item_service(request: Request) -> ItemService:
    return ItemService(ItemRepository(_sessions(request)))


async def get_health_service(request: Request) -> HealthService:
    return HealthService(DatabaseRepository(_sessions(request)))


ItemServiceDep = Annotated[ItemService, Depends(get_item_service)]
HealthServiceDep = Annotated[HealthService, Depends(get_health_service)]
