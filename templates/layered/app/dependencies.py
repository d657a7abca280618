"""Services built per request on the request's database session, as Annotated aliases."""

from typing import Annotated

from fastapi import Depends

from app.core.db import SessionDep
from app.repositories.database import DatabaseRepository
from app.repositories.items import ItemRepository
from app.services.health import HealthService
from app.services.items import ItemService


def get_item_service(session: SessionDep) -> ItemService:
    return ItemService(ItemRepository(session))


def get_health_service(session: SessionDep) -> HealthService:
    return HealthService(DatabaseRepository(session))


ItemServiceDep = Annotated[ItemService, Depends(get_item_service)]
HealthServiceDep = Annotated[HealthService, Depends(get_health_service)]
