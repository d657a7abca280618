"""The one place that wires adapters to ports.

It picks the outbound adapter the settings ask for, gives the core's service
to the inbound HTTP adapter, and builds the FastAPI app.
"""

from typing import Callable, Iterator, Optional

from fastapi import FastAPI

from app.adapters.inbound.http.errors import add_error_handlers
from app.adapters.inbound.http.routes import health_router, items_router
from app.adapters.outbound.memory.repository import InMemoryItemRepository
from app.adapters.outbound.sql.database import Database
from app.adapters.outbound.sql.repository import SqlItemRepository
from app.config import Settings
from app.core.services import ItemService


def sql_item_service(database_url: str) -> Callable[[], Iterator[ItemService]]:
    database = Database(database_url)

    def item_service() -> Iterator[ItemService]:
        session = database.session()
        try:
            yield ItemService(SqlItemRepository(session))
        finally:
            session.close()

    return item_service


def memory_item_service() -> Callable[[], ItemService]:
    repository = InMemoryItemRepository()

    def item_service() -> ItemService:
        return ItemService(repository)

    return item_service


def create_app(settings: Optional[Settings] = None) -> FastAPI:
    settings = Settings.from_env() if settings is None else settings
    if settings.storage == "sql":
        item_service = sql_item_service(settings.database_url)
    elif settings.storage == "memory":
        item_service = memory_item_service()
    else:
        raise ValueError(f"STORAGE must be 'sql' or 'memory', not {settings.storage!r}")

    app = FastAPI(title=settings.app_name, version="0.1.0")
    add_error_handlers(app)
    app.include_router(health_router)
    app.include_router(items_router(item_service))
    return app
