"""Application factory. `uvicorn app.main:app` serves the module-level `app`.

Building the app reads the settings and nothing else: the engine is made, and the schema
migrated, only when the server starts (the lifespan), and disposed of when it stops.
"""

import logging
from collections.abc import AsyncGenerator
from contextlib import asynccontextmanager

from fastapi import FastAPI
from fastapi.exceptions import RequestValidationError
from fastapi.middleware.cors import CORSMiddleware
from fastapi_offline import FastAPIOffline

from app.core.body_limit import BodySizeLimit
from app.core.db import Database
from app.core.errors import add_error_handlers, validation_error_handler
from app.core.logging import configure_logging
from app.core.settings import Settings, get_settings
from app.core.startup import StartupErrorLine
from app.routers import health, items

logger = logging.getLogger(__name__)


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncGenerator[None, None]:
    settings: Settings = app.state.settings
    configure_logging(settings.log_level)
    database = Database(settings.database_url)
    try:
        if settings.auto_migrate:
            # An unreachable database stops the start-up here, with one line naming it. Without
            # the migrations nothing connects before the first request, and until the database
            # answers, the routes that need it answer 503.
            database.check_reachable()
            # Start-up waits for the schema anyway, so running it here blocks nothing that matters.
            database.upgrade()
        app.state.database = database
        logger.info("Serving %s on %s", settings.app_name, database.engine.url)
        yield
    finally:
        database.dispose()


def create_app(settings: Settings | None = None) -> FastAPI:
    settings = settings or get_settings()
    # /docs and /redoc load Swagger UI and ReDoc from the app itself, not from a CDN, so they
    # work offline and behind a proxy.
    app = FastAPIOffline(
        title=settings.app_name,
        version="0.1.0",
        lifespan=lifespan,
        exception_handlers={RequestValidationError: validation_error_handler},
    )
    app.state.settings = settings
    add_error_handlers(app)
    # Pure ASGI middleware only: each adds little to every request.
    app.add_middleware(BodySizeLimit, max_bytes=settings.max_body_bytes)
    if settings.cors_origins:
        app.add_middleware(
            CORSMiddleware,
            allow_origins=settings.cors_origins,
            allow_methods=["*"],
            allow_headers=["*"],
        )
    app.add_middleware(StartupErrorLine)
    app.include_router(health.router)
    app.include_router(items.router)
    return app


app = create_app()
