"""Services built per request on the app's session factory, and the caller's user, as
Annotated aliases.

The service dependencies are `async def`: they only build objects, so they run on the event
loop instead of taking a worker thread. No session is opened here: each repository call opens
and closes its own, in the thread that runs the route. The current user's dependency queries
the database, so it is a plain `def`, run in a worker thread.
"""

from typing import Annotated

from fastapi import Depends, HTTPException, Request, status
from fastapi.security import OAuth2PasswordBearer
from sqlalchemy.orm import Session, sessionmaker

from app.core.db import Database
from app.core.security import PasswordHasher, TokenService
from app.models import User
from app.repositories.database import DatabaseRepository
from app.repositories.items import ItemRepository
from app.repositories.users import UserRepository
from app.services.auth import AuthService, InvalidTokenUserError
from app.services.health import HealthService
from app.services.items import ItemService
from app.services.users import UserService

BEARER = {"WWW-Authenticate": "Bearer"}


def _sessions(request: Request) -> sessionmaker[Session]:
    database: Database = request.app.state.database
    return database.sessions


def _hasher(request: Request) -> PasswordHasher:
    hasher: PasswordHasher = request.app.state.password_hasher
    return hasher


async def get_item_service(request: Request) -> ItemService:
    return ItemService(ItemRepository(_sessions(request)))


async def get_health_service(request: Request) -> HealthService:
    return HealthService(DatabaseRepository(_sessions(request)))


async def get_user_service(request: Request) -> UserService:
    return UserService(UserRepository(_sessions(request)), _hasher(request))


async def get_auth_service(request: Request) -> AuthService:
    tokens: TokenService = request.app.state.tokens
    dummy_hash: str = request.app.state.dummy_hash
    return AuthService(UserRepository(_sessions(request)), _hasher(request), tokens, dummy_hash)


ItemServiceDep = Annotated[ItemService, Depends(get_item_service)]
HealthServiceDep = Annotated[HealthService, Depends(get_health_service)]
UserServiceDep = Annotated[UserService, Depends(get_user_service)]
AuthServiceDep = Annotated[AuthService, Depends(get_auth_service)]


def credentials_error(detail: str) -> HTTPException:
    return HTTPException(status.HTTP_401_UNAUTHORIZED, detail=detail, headers=BEARER)


# Declares the OAuth2 password flow in the OpenAPI document, so /docs' "Authorize" button logs
# in; tokenUrl is relative, so it finds the login route behind a path prefix too. Its own
# answers are off: it tells no missing header from "Basic ..." and takes "Bearer" alone for
# an empty token, which bearer_token() below tells apart.
oauth2_scheme = OAuth2PasswordBearer(tokenUrl="auth/token", auto_error=False)


async def bearer_token(
    request: Request, _declared: Annotated[str | None, Depends(oauth2_scheme)]
) -> str:
    """The token of an `Authorization: Bearer <token>` header.

    No header, or an empty one, is "Not authenticated"; any other header that carries no
    bearer token ("Basic ...", "Bearer" alone) is a bad credential, answered as a bad token.
    """
    authorization = request.headers.get("Authorization")
    if not authorization:
        raise credentials_error("Not authenticated")
    scheme, _, token = authorization.partition(" ")
    token = token.strip()
    if scheme.lower() != "bearer" or not token:
        raise credentials_error("Could not validate credentials")
    return token


def get_current_user(token: Annotated[str, Depends(bearer_token)], service: AuthServiceDep) -> User:
    try:
        return service.current_user(token)
    except InvalidTokenUserError as error:
        raise credentials_error("Could not validate credentials") from error


CurrentUser = Annotated[User, Depends(get_current_user)]
