"""The one place that wires adapters to ports.

It picks the outbound adapter the settings ask for, builds the core's service on it,
hands that to the inbound HTTP adapter and builds the FastAPI app. Nothing is opened
until the app starts: the lifespan creates the engine and disposes of it.
"""

import logging
from collections.abc import AsyncIterator, Iterator
from contextlib import asynccontextmanager, contextmanager, nullcontext

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware
from sqlalchemy.orm import sessionmaker

from app.adapters.inbound.http.dependencies import Adapters, install
from app.adapters.inbound.http.errors import add_error_handlers
from app.adapters.inbound.http.routes import health_router, items_router
from app.adapters.outbound.memory.repository import InMemoryItemRepository
from app.adapters.outbound.sql.database import create_database_engine, is_ready, upgrade_to_head
from app.adapters.outbound.sql.repository import SqlItemRepository
from app.core.services import ItemService
from app.core.settings import Settings, get_settings

logger = logging.getLogger(__name__)


def configure_logging(level: str) -> None:
    """Sets the level of the `app` loggers. A handler goes on the root logger only if
    nobody (uvicorn's --log-config, pytest) has put one there already."""
    logging.basicConfig(format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logging.getLogger("app").setLevel(level)


@contextmanager
def sql_adapters(settings: Settings) -> Iterator[Adapters]:
    engine = create_database_engine(settings.database_url)
    try:
        if settings.auto_migrate:
            upgrade_to_head(engine)
        sessions = sessionmaker(engine, expire_on_commit=False)

        @contextmanager
        def item_services() -> Iterator[ItemService]:
            with sessions() as session:
                yield ItemService(SqlItemRepository(session))

        yield Adapters(item_services=item_services, readiness=lambda: is_ready(engine))
    finally:
        engine.dispose()


@contextmanager
def memory_adapters() -> Iterator[Adapters]:
    service = ItemService(InMemoryItemRepository())
    yield Adapters(item_services=lambda: nullcontext(service), readiness=lambda: True)


def create_app(settings: Settings | None = None) -> FastAPI:
    config = get_settings() if settings is None else settings

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        configure_logging(config.log_level)
        opened = sql_adapters(config) if config.storage == "sql" else memory_adapters()
        with opened as adapters:
            install(app, adapters)
            logger.info("%s started with %s storage", config.app_name, config.storage)
            yield

    app = FastAPI(title=config.app_name, version="0.1.0", lifespan=lifespan)
    if config.cors_origins:
        app.add_middleware(
            CORSMiddleware,
            allow_origins=config.cors_origins,
            allow_methods=["*"],
            allow_headers=["*"],
        )
    add_error_handlers(app)
    app.include_router(health_router)
    app.include_router(items_router)
    return app
