"""The one place that wires adapters to ports.

It picks the outbound adapter the settings ask for, builds the core's service on it,
hands that to the inbound HTTP adapter and builds the FastAPI app. Nothing is opened
until the app starts: the lifespan creates the engine and disposes of it.
"""

import logging
from collections.abc import AsyncGenerator, Generator
from contextlib import asynccontextmanager, contextmanager

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware
from fastapi_offline import FastAPIOffline

from app.adapters.inbound.http.body_limit import BodySizeLimit
from app.adapters.inbound.http.dependencies import Adapters, install
from app.adapters.inbound.http.errors import add_error_handlers
from app.adapters.inbound.http.routes import health_router, items_router
from app.adapters.inbound.http.startup import StartupFailed, StartupFailureReport
from app.adapters.outbound.memory.repository import InMemoryItemRepository
from app.adapters.outbound.sql.database import (
    UnsupportedDatabase,
    check_database,
    create_database_engine,
    display_url,
    upgrade_to_head,
)
from app.adapters.outbound.sql.repository import SqlItemRepository
from app.core.ports import StorageUnavailable
from app.core.services import ItemService
from app.core.settings import Settings, get_settings

logger = logging.getLogger(__name__)


def configure_logging(level: str) -> None:
    """Sets the level of the `app` loggers. A handler goes on the root logger only if
    nobody (uvicorn's --log-config, pytest) has put one there already."""
    logging.basicConfig(format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logging.getLogger("app").setLevel(level)


@contextmanager
def sql_adapters(settings: Settings) -> Generator[Adapters, None, None]:
    """The SQL adapter. With AUTO_MIGRATE it migrates the database first, and a database
    it cannot reach then stops the start-up; without, nothing connects until a request."""
    engine = create_database_engine(settings.database_url)
    try:
        if settings.auto_migrate:
            try:
                upgrade_to_head(engine)
            except UnsupportedDatabase as error:
                raise StartupFailed(str(error)) from error
            except StorageUnavailable as error:
                raise StartupFailed(
                    f"Database unreachable: {display_url(settings.database_url)}"
                ) from error
        yield Adapters(
            items=ItemService(SqlItemRepository(engine)),
            check_storage=lambda: check_database(engine),
        )
    finally:
        engine.dispose()


@contextmanager
def memory_adapters() -> Generator[Adapters, None, None]:
    yield Adapters(items=ItemService(InMemoryItemRepository()), check_storage=lambda: None)


def create_app(settings: Settings | None = None) -> FastAPI:
    config = get_settings() if settings is None else settings

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncGenerator[None, None]:
        configure_logging(config.log_level)
        opened = sql_adapters(config) if config.storage == "sql" else memory_adapters()
        with opened as adapters:
            install(app, adapters)
            logger.info("%s started with %s storage", config.app_name, config.storage)
            yield

    # A FastAPI app whose /docs and /redoc load their scripts and styles from the app
    # itself, not from a CDN: the pages work offline and behind a proxy.
    app = FastAPIOffline(title=config.app_name, version="0.1.0", lifespan=lifespan)
    # Pure ASGI middleware only. The body limit sits inside CORS, so a browser can read
    # its 413 too.
    app.add_middleware(BodySizeLimit, max_bytes=config.max_body_bytes)
    if config.cors_origins:
        app.add_middleware(
            CORSMiddleware,
            allow_origins=config.cors_origins,
            allow_methods=["*"],
            allow_headers=["*"],
        )
    app.add_middleware(StartupFailureReport)
    add_error_handlers(app)
    app.include_router(health_router)
    app.include_router(items_router)
    return app
