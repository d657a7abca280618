"""The one place that wires adapters to ports.

It picks the outbound adapters the settings ask for, builds the core's services on them,
hands those to the inbound HTTP adapter and builds the FastAPI app. Nothing is opened or
read until the app starts: the lifespan loads the signing key, creates the engine and
disposes of it.
"""

import logging
from collections.abc import AsyncGenerator, Generator
from contextlib import asynccontextmanager, contextmanager
from dataclasses import dataclass

from anyio import to_thread
from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware
from fastapi_offline import FastAPIOffline

from app.adapters.inbound.http.body_limit import BodySizeLimit
from app.adapters.inbound.http.dependencies import Adapters, StorageCheck, install
from app.adapters.inbound.http.errors import add_error_handlers
from app.adapters.inbound.http.routes import health_router, items_router
from app.adapters.inbound.http.startup import StartupFailed, StartupFailureReport
from app.adapters.inbound.http.users import auth_router, users_router
from app.adapters.outbound.memory.repository import InMemoryItemRepository, InMemoryUserRepository
from app.adapters.outbound.security.passwords import PwdlibPasswordHasher
from app.adapters.outbound.security.tokens import JwtTokenService
from app.adapters.outbound.sql.database import (
    UnsupportedDatabase,
    check_database,
    create_database_engine,
    display_url,
    upgrade_to_head,
)
from app.adapters.outbound.sql.repository import SqlItemRepository, SqlUserRepository
from app.core.ports import ItemRepository, PasswordHasher, StorageUnavailable, UserRepository
from app.core.services import AuthService, ItemService
from app.core.settings import Settings, get_settings
from app.core.signing_key import SigningKeyError, load_signing_key

logger = logging.getLogger(__name__)


def configure_logging(level: str) -> None:
    """Sets the level of the `app` loggers. A handler goes on the root logger only if
    nobody (uvicorn's --log-config, pytest) has put one there already."""
    logging.basicConfig(format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logging.getLogger("app").setLevel(level)


@dataclass(frozen=True)
class Repositories:
    items: ItemRepository
    users: UserRepository
    check_storage: StorageCheck


@contextmanager
def sql_repositories(settings: Settings) -> Generator[Repositories, None, None]:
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
        yield Repositories(
            items=SqlItemRepository(engine),
            users=SqlUserRepository(engine),
            check_storage=lambda: check_database(engine),
        )
    finally:
        engine.dispose()


@contextmanager
def memory_repositories() -> Generator[Repositories, None, None]:
    yield Repositories(
        items=InMemoryItemRepository(), users=InMemoryUserRepository(), check_storage=lambda: None
    )


def signing_key(settings: Settings) -> str:
    """The key that signs access tokens; a start-up without a usable one stops in one line."""
    configured = settings.secret_key.get_secret_value() if settings.secret_key else None
    try:
        return load_signing_key(
            configured, settings.secret_key_file, production=settings.environment == "production"
        )
    except SigningKeyError as error:
        raise StartupFailed(str(error)) from error


def create_app(
    settings: Settings | None = None, *, password_hasher: PasswordHasher | None = None
) -> FastAPI:
    """The app on the settings given (else the environment's). `password_hasher` replaces
    the production Argon2id, as the tests do with a cheap one."""
    config = get_settings() if settings is None else settings

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncGenerator[None, None]:
        configure_logging(config.log_level)
        # The limit of the event loop the server runs: every sync route and dependency
        # takes one of these threads.
        to_thread.current_default_thread_limiter().total_tokens = config.worker_threads
        tokens = JwtTokenService(signing_key(config), config.access_token_expire_minutes)
        hasher = password_hasher or PwdlibPasswordHasher()
        opened = sql_repositories(config) if config.storage == "sql" else memory_repositories()
        with opened as repositories:
            install(
                app,
                Adapters(
                    items=ItemService(repositories.items),
                    auth=AuthService(repositories.users, hasher, tokens),
                    check_storage=repositories.check_storage,
                ),
            )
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
    app.include_router(users_router)
    app.include_router(auth_router)
    return app
