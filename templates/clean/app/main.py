"""The application: `uvicorn app.main:app` serves `app`; tests call create_app() with
their own settings.

Building the app opens nothing: the lifespan loads the token signing key and creates the
database engine when the server starts (and brings the schema up to date, unless
AUTO_MIGRATE is off), and disposes of the engine when the server stops. A database that
cannot be reached for that upgrade, or no usable signing key, stops the start with one line
naming it, password hidden.
"""

import secrets
from collections.abc import AsyncGenerator
from contextlib import asynccontextmanager
from datetime import timedelta
from typing import TypedDict

from anyio import to_thread
from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware
from fastapi_offline import FastAPIOffline
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from app.api.body_limit import BodySizeLimit
from app.api.dependencies import Security
from app.api.errors import EXCEPTION_HANDLERS
from app.api.routers import auth, health, items, users
from app.core.logging import configure_logging
from app.core.settings import Settings, get_settings
from app.core.signing_key import SigningKeyError, load_signing_key
from app.domain.ports import PasswordHasher
from app.infrastructure.database import Database, DatabaseUnusable
from app.infrastructure.jwt_tokens import JwtTokenService
from app.infrastructure.password_hasher import PwdlibPasswordHasher

# The start-up errors that are reported in their one line, without a traceback.
STARTUP_ERRORS = (DatabaseUnusable, SigningKeyError)


class State(TypedDict):
    """What every request finds in request.state."""

    database: Database
    security: Security


class StartupFailureInOneLine:
    """Pure ASGI middleware: a start-up that fails with one of STARTUP_ERRORS is reported
    to the server with that error's one line, where it would otherwise log a traceback."""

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
        except STARTUP_ERRORS as error:
            if failed is not None:
                failed = {"type": "lifespan.startup.failed", "message": str(error)}
            raise
        finally:
            if failed is not None:
                await send(failed)


def create_app(
    settings: Settings | None = None, password_hasher: PasswordHasher | None = None
) -> FastAPI:
    """The app on these settings (by default, the environment's). Tests pass a cheap
    `password_hasher`; by default it is Argon2id at pwdlib's recommended cost."""
    if settings is None:
        settings = get_settings()
    hasher = PwdlibPasswordHasher() if password_hasher is None else password_hasher

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncGenerator[State]:
        configure_logging(settings.log_level)
        # The limit of the event loop the server runs: every sync route and dependency
        # takes one of these threads.
        to_thread.current_default_thread_limiter().total_tokens = settings.worker_threads
        key = load_signing_key(
            settings.secret_key.get_secret_value() if settings.secret_key else None,
            settings.secret_key_file,
            production=settings.environment == "production",
        )
        security = Security(
            hasher=hasher,
            tokens=JwtTokenService(key, timedelta(minutes=settings.access_token_expire_minutes)),
            # A hash of a password no one knows, for logins with an unknown email.
            dummy_hash=hasher.hash(secrets.token_urlsafe(16)),
        )
        database = Database(settings.database_url)
        try:
            if settings.auto_migrate:
                database.upgrade()
            yield {"database": database, "security": security}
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
    app.include_router(users.router)
    app.include_router(auth.router)
    app.include_router(items.router)
    return app


app = create_app()
