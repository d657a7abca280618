"""Dependency wiring: how a request gets its session, its use cases and its caller.

Every dependency is a coroutine function, so FastAPI runs it on the event loop instead of
handing it to a worker thread.
"""

from collections.abc import AsyncIterator
from dataclasses import dataclass
from typing import Annotated

from fastapi import Depends, HTTPException, Request, status
from fastapi.security import OAuth2PasswordBearer
from sqlalchemy.ext.asyncio import AsyncSession

from app.application.items import ItemService
from app.application.users import AuthService, UserService
from app.domain.entities import User
from app.domain.errors import InvalidToken
from app.domain.ports import PasswordHasher, TokenService
from app.infrastructure.database import Database
from app.infrastructure.sql_item_repository import SqlItemRepository
from app.infrastructure.sql_user_repository import SqlUserRepository

NOT_AUTHENTICATED = "Not authenticated"
BEARER = {"WWW-Authenticate": "Bearer"}


@dataclass(frozen=True, slots=True)
class Security:
    """What signing up, logging in and checking tokens need; made when the app starts."""

    passwords: PasswordHasher
    tokens: TokenService
    # The hash of a random password, checked in place of an unknown user's.
    dummy_hash: str


def database_of(request: Request) -> Database:
    database = request.app.state.database
    if not isinstance(database, Database):
        raise RuntimeError("the app's lifespan has not run: no database")
    return database


async def get_database(request: Request) -> Database:
    return database_of(request)


DatabaseDep = Annotated[Database, Depends(get_database)]


async def get_security(request: Request) -> Security:
    security = request.app.state.security
    if not isinstance(security, Security):
        raise RuntimeError("the app's lifespan has not run: no signing key")
    return security


SecurityDep = Annotated[Security, Depends(get_security)]


async def get_session(database: DatabaseDep) -> AsyncIterator[AsyncSession]:
    async with database.session() as session:
        yield session


SessionDep = Annotated[AsyncSession, Depends(get_session)]


async def get_item_service(session: SessionDep) -> ItemService:
    return ItemService(SqlItemRepository(session))


ItemServiceDep = Annotated[ItemService, Depends(get_item_service)]


async def get_user_service(session: SessionDep, security: SecurityDep) -> UserService:
    return UserService(SqlUserRepository(session), security.passwords)


UserServiceDep = Annotated[UserService, Depends(get_user_service)]


async def get_auth_service(session: SessionDep, security: SecurityDep) -> AuthService:
    return AuthService(
        SqlUserRepository(session), security.passwords, security.tokens, security.dummy_hash
    )


AuthServiceDep = Annotated[AuthService, Depends(get_auth_service)]

# Declares the password flow in the OpenAPI document, so that /docs can log in. It does not
# answer by itself: a header with another scheme ("Basic ...") is a bad credential here, not
# a missing one, and only the caller below can tell the two apart.
oauth2_scheme = OAuth2PasswordBearer(tokenUrl="auth/token", auto_error=False)


async def get_current_user(
    request: Request,
    token: Annotated[str | None, Depends(oauth2_scheme)],
    auth: AuthServiceDep,
) -> User:
    if token is None:
        if not request.headers.get("authorization"):
            raise HTTPException(status.HTTP_401_UNAUTHORIZED, NOT_AUTHENTICATED, headers=BEARER)
        # Another scheme than Bearer: as unusable as a forged token.
        raise InvalidToken
    return await auth.current_user(token)


CurrentUser = Annotated[User, Depends(get_current_user)]
