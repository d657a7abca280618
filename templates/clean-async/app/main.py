"""Application factory: builds the FastAPI app; its lifespan owns the database engine.

`uvicorn app.main:app` serves the module-level `app`; tests call create_app() with their
own Settings. Building the app opens no connection and creates no file: the engine is
made when the app starts and disposed of when it stops.
"""

import logging
from collections.abc import AsyncGenerator
from contextlib import asynccontextmanager

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware
from fastapi_offline import FastAPIOffline

from app.api.body_limit import BodySizeLimit
from app.api.errors import register_error_handlers
from app.api.routers import health, items
from app.core.logging import configure_logging
from app.core.settings import Settings, get_settings
from app.core.startup import QuietStartupFailure, StartupAborted
from app.infrastructure.database import (
    Database,
    DatabaseEncodingError,
    is_unavailable,
    masked,
)
from app.infrastructure.migrations import upgrade_to_head

logger = logging.getLogger(__name__)


def create_app(settings: Settings | None = None) -> FastAPI:
    settings = get_settings() if settings is None else settings

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncGenerator[None]:
        configure_logging(settings.log_level)
        database = Database(settings.database_url)
        try:
            # Without the migrations, start-up opens no connection: where they are a step of
            # their own, the app may start before its database and report not ready till then.
            if settings.auto_migrate:
                try:
                    await database.check()
                except DatabaseEncodingError as error:
                    logger.error("%s", error)
                    raise StartupAborted from None
                except Exception as error:
                    if not is_unavailable(error):
                        raise
                    logger.error("Database unreachable: %s", masked(database.url))
                    raise StartupAborted from None
                await upgrade_to_head(database.engine)
            # On app.state, not in the lifespan's state: that reaches requests only through
            # a server, and the tests drive the app in process through ASGITransport.
            app.state.database = database
            yield
        finally:
            await database.dispose()

    # /docs and /redoc load Swagger UI and ReDoc from the app itself, not from a CDN, so they
    # work offline and behind a proxy.
    app = FastAPIOffline(title=settings.app_name, version="0.1.0", lifespan=lifespan)
    # The last added runs first: CORS answers preflights and marks every answer, the 413
    # included; the body limit comes before anything reads a body.
    app.add_middleware(BodySizeLimit, max_bytes=settings.max_body_bytes)
    if settings.cors_origins:
        app.add_middleware(
            CORSMiddleware,
            allow_origins=settings.cors_origins,
            allow_methods=["*"],
            allow_headers=["*"],
        )
    app.add_middleware(QuietStartupFailure)
    register_error_handlers(app)
    app.include_router(health.router)
    app.include_router(items.router)
    return app


app = create_app()
