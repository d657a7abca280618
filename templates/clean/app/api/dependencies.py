"""How a request gets its database, its use cases and its user: the one place that picks
the implementations of the ports."""

from dataclasses import dataclass
from typing import Annotated

from fastapi import Depends, Request
from fastapi.security import OAuth2PasswordBearer

from app.application.auth import AuthService
from app.application.items import ItemService
from app.application.users import UserService
from app.domain.entities import User
from app.domain.ports import PasswordHasher, TokenService
from app.infrastructure.database import Database
from app.infrastructure.sql_item_repository import SqlItemRepository
from app.infrastructure.sql_user_repository import SqlUserRepository


@dataclass(frozen=True, slots=True)
class Security:
    """Made once by the lifespan for every request: the password hasher, the token
    service signing with the app's key, and the hash an unknown email's password is
    checked against."""

    hasher: PasswordHasher
    tokens: TokenService
    dummy_hash: str


# The dependencies that only look things up are `async def`: FastAPI runs a plain `def`
# dependency in a worker thread, and under load each such hop waits its turn for one of the
# few threads (WORKER_THREADS). Only get_current_user, which reads the database, needs one.


async def get_database(request: Request) -> Database:
    # Put in the lifespan's state by app.main.
    database: Database = request.state.database
    return database


async def get_security(request: Request) -> Security:
    security: Security = request.state.security
    return security


DatabaseDep = Annotated[Database, Depends(get_database)]
SecurityDep = Annotated[Security, Depends(get_security)]


async def get_item_service(database: DatabaseDep) -> ItemService:
    # No session is opened here, and none is left for a teardown to close: the repository
    # opens one per call (see sql_item_repository.py). A teardown runs in a worker thread
    # of its own, which under load may never come while the pool waits for its connection.
    return ItemService(SqlItemRepository(database.sessions, database.write_lock))


def _users(database: Database) -> SqlUserRepository:
    return SqlUserRepository(database.sessions, database.write_lock)


async def get_user_service(database: DatabaseDep, security: SecurityDep) -> UserService:
    return UserService(_users(database), security.hasher)


async def get_auth_service(database: DatabaseDep, security: SecurityDep) -> AuthService:
    return AuthService(_users(database), security.hasher, security.tokens, security.dummy_hash)


ItemServiceDep = Annotated[ItemService, Depends(get_item_service)]
UserServiceDep = Annotated[UserService, Depends(get_user_service)]
AuthServiceDep = Annotated[AuthService, Depends(get_auth_service)]

# Reads `Authorization: Bearer <token>`, and tells /docs where to log in. auto_error is off
# so that the answers stay this app's own: see get_current_user.
bearer_token = OAuth2PasswordBearer(tokenUrl="auth/token", auto_error=False)


def get_current_user(
    request: Request,
    token: Annotated[str | None, Depends(bearer_token)],
    auth: AuthServiceDep,
) -> User:
    """The user the request's token names. No Authorization header is 401 "Not
    authenticated"; any other header that is not a valid token (another scheme included)
    is 401 "Could not validate credentials"."""
    if token is None and request.headers.get("authorization", "").strip():
        token = ""
    return auth.current_user(token)


CurrentUserDep = Annotated[User, Depends(get_current_user)]
