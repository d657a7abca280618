"""Application factory: builds the FastAPI app; its lifespan owns the database engine.

`uvicorn app.main:app` serves the module-level `app`; tests call create_app() with their
own Settings. Building the app opens no connection and creates no file: the engine is
made when the app starts and disposed of when it stops.
"""

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware

from app.api.errors import register_error_handlers
from app.api.routers import health, items
from app.core.logging import configure_logging
from app.core.settings import Settings, get_settings
from app.infrastructure.database import Database
from app.infrastructure.migrations import upgrade_to_head


def create_app(settings: Settings | None = None) -> FastAPI:
    settings = get_settings() if settings is None else settings

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        configure_logging(settings.log_level)
        database = Database(settings.database_url)
        try:
            if settings.auto_migrate:
                await upgrade_to_head(database.engine)
            # On app.state, not in the lifespan's state: that reaches requests only through
            # a server, and the tests drive the app in process through ASGITransport.
            app.state.database = database
            yield
        finally:
            await database.dispose()

    app = FastAPI(title=settings.app_name, version="0.1.0", lifespan=lifespan)
    if settings.cors_origins:
        app.add_middleware(
            CORSMiddleware,
            allow_origins=settings.cors_origins,
            allow_methods=["*"],
            allow_headers=["*"],
        )
    register_error_handlers(app)
    app.include_router(health.router)
    app.include_router(items.router)
    return app


app = create_app()
