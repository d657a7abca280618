"""Application factory. `uvicorn app.main:app` serves the module-level `app`.

Building the app reads the settings and nothing else: the engine is made, and the schema
migrated, only when the server starts (the lifespan), and disposed of when it stops.
"""

import logging
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

from fastapi import FastAPI
from fastapi.exceptions import RequestValidationError
from fastapi.middleware.cors import CORSMiddleware
from sqlalchemy.orm import sessionmaker

from app.core.db import create_db_engine, upgrade_database
from app.core.errors import validation_error_handler
from app.core.logging import configure_logging
from app.core.settings import Settings, get_settings
from app.routers import health, items

logger = logging.getLogger(__name__)


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    settings: Settings = app.state.settings
    configure_logging(settings.log_level)
    engine = create_db_engine(settings.database_url)
    try:
        if settings.auto_migrate:
            # Start-up waits for the schema anyway, so running it here blocks nothing that matters.
            upgrade_database(engine)
        app.state.sessions = sessionmaker(engine, expire_on_commit=False)
        logger.info("Serving %s on %s", settings.app_name, engine.url)
        yield
    finally:
        engine.dispose()


def create_app(settings: Settings | None = None) -> FastAPI:
    settings = settings or get_settings()
    app = FastAPI(
        title=settings.app_name,
        version="0.1.0",
        lifespan=lifespan,
        exception_handlers={RequestValidationError: validation_error_handler},
    )
    app.state.settings = settings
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
