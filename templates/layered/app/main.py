"""Application factory. `uvicorn app.main:app` serves the module-level `app`.

Building the app reads the settings and nothing else: the signing key is loaded, the engine
made and the schema migrated only when the server starts (the lifespan), and the engine is
disposed of when it stops.
"""

import logging
import secrets
from collections.abc import AsyncGenerator
from contextlib import asynccontextmanager
from datetime import timedelta

from anyio import to_thread
from fastapi import FastAPI
from fastapi.exceptions import RequestValidationError
from fastapi.middleware.cors import CORSMiddleware
from fastapi_offline import FastAPIOffline

from app.core.body_limit import BodySizeLimit
from app.core.db import Database
from app.core.errors import add_error_handlers, validation_error_handler
from app.core.logging import configure_logging
from app.core.security import PasswordHasher, TokenService, default_password_hasher
from app.core.settings import Settings, get_settings
from app.core.signing_key import SigningKeyError, load_signing_key
from app.core.startup import StartupError, StartupErrorLine
from app.routers import auth, health, items, users

logger = logging.getLogger(__name__)


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncGenerator[None, None]:
    settings: Settings = app.state.settings
    configure_logging(settings.log_level)
    # The limit of the event loop the server runs: every sync route and dependency
    # takes one of these threads.
    to_thread.current_default_thread_limiter().total_tokens = settings.worker_threads
    try:
        key = load_signing_key(
            settings.secret_key.get_secret_value() if settings.secret_key else None,
            settings.secret_key_file,
            production=settings.environment == "production",
        )
    except SigningKeyError as error:
        # Reported as the one line it is, like an unreachable database.
        raise StartupError(str(error)) from None
    app.state.tokens = TokenService(key, timedelta(minutes=settings.access_token_expire_minutes))
    hasher: PasswordHasher = app.state.password_hasher
    # Logging in with an unknown email verifies against this, as long as a real login takes.
    app.state.dummy_hash = hasher.hash(secrets.token_urlsafe(16))
    database = Database(settings.database_url)
    try:
        if settings.auto_migrate:
            # An unreachable database stops the start-up here, with one line naming it. Without
            # the migrations nothing connects before the first request, and until the database
            # answers, the routes that need it answer 503. Start-up waits for the schema
            # anyway, so running it here blocks nothing that matters.
            database.upgrade()
        app.state.database = database
        logger.info("Serving %s on %s", settings.app_name, database.engine.url)
        yield
    finally:
        database.dispose()


def create_app(
    settings: Settings | None = None, *, password_hasher: PasswordHasher | None = None
) -> FastAPI:
    """The app; tests pass their own settings, and a cheaper hasher than production's."""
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
    app.state.password_hasher = password_hasher or default_password_hasher()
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
    app.include_router(users.router)
    app.include_router(auth.router)
    app.include_router(items.router)
    return app


app = create_app()
