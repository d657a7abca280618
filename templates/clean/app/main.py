"""The application: `uvicorn app.main:app` serves `app`; tests call create_app() with
their own settings.

Building the app opens nothing: the lifespan creates the database engine when the server
starts (and brings the schema up to date, unless AUTO_MIGRATE is off) and disposes of it
when the server stops. A database that cannot be reached for that upgrade stops the start
with one line naming it, password hidden.
"""

from collections.abc import AsyncGenerator
from contextlib import asynccontextmanager
from typing import TypedDict

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware
from fastapi_offline import FastAPIOffline
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from app.api.body_limit import BodySizeLimit
from app.api.errors import EXCEPTION_HANDLERS
from app.api.routers import health, items
from app.core.logging import configure_logging
from app.core.settings import Settings, get_settings
from app.infrastructure.database import Database, DatabaseUnusable


class State(TypedDict):
    """What every request finds in request.state."""

    database: Database


class StartupFailureInOneLine:
    """Pure ASGI middleware: a start-up that fails with DatabaseUnusable is reported to
    the server with that error's one line, where it would otherwise log a traceback."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "lifespan":
            await self.app(scope, receive, send)
            return
        failed: Message | None = None

        async def holding_send(message: Message) -> None:
            # The failure is reported once the error that caused it is known.
            nonlocal failed
            if message["type"] == "lifespan.startup.failed":
                failed = message
                return
            await send(message)

        try:
            await self.app(scope, receive, holding_send)
        except DatabaseUnusable as error:
            if failed is not None:
                failed = {"type": "lifespan.startup.failed", "message": str(error)}
            raise
        finally:
            if failed is not None:
                await send(failed)


def create_app(settings: Settings | None = None) -> FastAPI:
    if settings is None:
        settings = get_settings()

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncGenerator[State]:
        configure_logging(settings.log_level)
        database = Database(settings.database_url)
        try:
            if settings.auto_migrate:
                database.upgrade()
            yield {"database": database}
        finally:
            database.dispose()

    # /docs and /redoc load Swagger UI and ReDoc from the app itself, not from a CDN, so they
    # work offline and behind a proxy.
    app = FastAPIOffline(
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
    app.add_middleware(BodySizeLimit, max_bytes=settings.max_body_bytes)
    app.add_middleware(StartupFailureInOneLine)
    app.include_router(health.router)
    app.include_router(items.router)
    return app


app = create_app()
