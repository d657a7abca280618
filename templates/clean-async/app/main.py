"""Application factory: builds the FastAPI app; its lifespan owns the database engine and
the signing key.

`uvicorn app.main:app` serves the module-level `app`; tests call create_app() with their
own Settings (and a cheap password hasher). Building the app opens no connection and
creates no file: the key is loaded and the engine made when the app starts, and the engine
is disposed of when it stops.
"""

import logging
import secrets
from collections.abc import AsyncGenerator
from contextlib import asynccontextmanager
from datetime import timedelta

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware
from fastapi_offline import FastAPIOffline
from pwdlib import PasswordHash

from app.api.body_limit import BodySizeLimit
from app.api.dependencies import Security
from app.api.errors import register_error_handlers
from app.api.routers import auth, health, items, users
from app.core.logging import configure_logging
from app.core.settings import Settings, get_settings
from app.core.signing_key import SigningKeyError, load_signing_key
from app.core.startup import QuietStartupFailure, StartupAborted
from app.infrastructure.database import (
    Database,
    DatabaseEncodingError,
    is_unavailable,
    masked,
)
from app.infrastructure.migrations import upgrade_to_head
from app.infrastructure.passwords import PwdlibPasswordHasher
from app.infrastructure.tokens import JwtTokenService

logger = logging.getLogger(__name__)


def signing_key(settings: Settings) -> str:
    """The key from the settings or its file; the reason in one line if there is none."""
    configured = settings.secret_key.get_secret_value() if settings.secret_key else None
    try:
        return load_signing_key(
            configured,
            settings.secret_key_file,
            production=settings.environment == "production",
        )
    except SigningKeyError as error:
        logger.error("%s", error)
        raise StartupAborted from None


async def security(settings: Settings, password_hash: PasswordHash) -> Security:
    """The hasher, the token service on the loaded key, and the dummy hash for logins of
    unknown emails (one hash at start-up, in a worker thread like every other)."""
    passwords = PwdlibPasswordHasher(password_hash)
    tokens = JwtTokenService(
        signing_key(settings), timedelta(minutes=settings.access_token_expire_minutes)
    )
    dummy_hash = await passwords.hash(secrets.token_urlsafe(32))
    return Security(passwords=passwords, tokens=tokens, dummy_hash=dummy_hash)


async def reachable(database: Database) -> None:
    """Connect once; a database that does not answer, or is not UTF8, stops the start-up with
    one line naming it (password masked)."""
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


def create_app(
    settings: Settings | None = None, password_hash: PasswordHash | None = None
) -> FastAPI:
    """The app. `password_hash` defaults to pwdlib's recommended Argon2id parameters."""
    settings = get_settings() if settings is None else settings
    password_hash = PasswordHash.recommended() if password_hash is None else password_hash

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncGenerator[None]:
        configure_logging(settings.log_level)
        # Before the database: a missing key is a mistake in the configuration, found at once.
        app.state.security = await security(settings, password_hash)
        database = Database(settings.database_url)
        try:
            # Without the migrations, start-up opens no connection: where they are a step of
            # their own, the app may start before its database and report not ready till then.
            if settings.auto_migrate:
                await upgrade_to_head(database.engine, first=lambda: reachable(database))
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
    app.include_router(users.router)
    app.include_router(auth.router)
    app.include_router(items.router)
    return app


app = create_app()
