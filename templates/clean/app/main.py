"""The application: `uvicorn app.main:app` serves `app`; tests call create_app() with
their own settings.

Building the app opens nothing: the lifespan creates the database engine when the server
starts (and brings the schema up to date, unless AUTO_MIGRATE is off) and disposes of it
when the server stops.
"""

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import TypedDict

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware

from app.api.errors import EXCEPTION_HANDLERS
from app.api.routers import health, items
from app.core.logging import configure_logging
from app.core.settings import Settings, get_settings
from app.infrastructure.database import Database


class State(TypedDict):
    """What every request finds in request.state."""

    database: Database


def create_app(settings: Settings | None = None) -> FastAPI:
    if settings is None:
        settings = get_settings()

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[State]:
        configure_logging(settings.log_level)
        database = Database(settings.database_url)
        try:
            if settings.auto_migrate:
                database.upgrade()
            yield {"database": database}
        finally:
            database.dispose()

    app = FastAPI(
        title=settings.app_name,
        version="0.1.0",
        lifespan=lifespan,
        exception_handlers=EXCEPTION_HANDLERS,
    )
    if settings.cors_origins:
        app.add_middleware(
            CORSMiddleware,
            allow_origins=settings.cors_origins,
            allow_methods=["*"],
            allow_headers=["*"],
        )
    app.include_router(health.router)
    app.include_router(items.router)
    return app


app = create_app()
