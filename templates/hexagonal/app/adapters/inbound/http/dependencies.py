"""What the HTTP adapter needs to be given, and the dependencies that hand it to routes.

Bootstrap builds an `Adapters` in the application's lifespan and keeps it on
`app.state.adapters`; the routes never learn which outbound adapter is behind the services.
"""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Annotated

from fastapi import Depends, FastAPI, HTTPException, Request, status
from fastapi.security import OAuth2PasswordBearer
from starlette.requests import HTTPConnection

from app.core.model import InvalidToken, User
from app.core.services import AuthService, ItemService

# Returns when the storage behind the service can serve requests now; raises the port's
# StorageUnavailable when it cannot.
StorageCheck = Callable[[], None]


@dataclass(frozen=True)
class Adapters:
    items: ItemService
    auth: AuthService
    check_storage: StorageCheck


def install(app: FastAPI, adapters: Adapters) -> None:
    app.state.adapters = adapters


def installed(request: Request) -> Adapters:
    adapters: Adapters = request.app.state.adapters
    return adapters


# These are `async def`: they only read app.state or a header, so they run on the event
# loop and cost no worker thread. The services hold no connection between calls; each
# repository call opens and closes its own session inside the worker thread that runs it.
async def item_service(request: Request) -> ItemService:
    return installed(request).items


async def auth_service(request: Request) -> AuthService:
    return installed(request).auth


async def storage_check(request: Request) -> StorageCheck:
    return installed(request).check_storage


ItemServiceDep = Annotated[ItemService, Depends(item_service)]
AuthServiceDep = Annotated[AuthService, Depends(auth_service)]
StorageCheckDep = Annotated[StorageCheck, Depends(storage_check)]


class BearerToken(OAuth2PasswordBearer):
    """The token of an `Authorization: Bearer <token>` header.

    No header at all is "Not authenticated". Any other header that carries no bearer token
    ("Basic ...", "Bearer" alone) is an invalid credential, like a bad token: either way
    401 with `WWW-Authenticate: Bearer`. The parent class gives /docs its Authorize button.
    """

    async def __call__(self, request: HTTPConnection) -> str:
        authorization = request.headers.get("Authorization", "")
        if not authorization.strip():
            raise HTTPException(
                status_code=status.HTTP_401_UNAUTHORIZED,
                detail="Not authenticated",
                headers={"WWW-Authenticate": "Bearer"},
            )
        scheme, _, token = authorization.strip().partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            raise InvalidToken
        return token.strip()


bearer_token = BearerToken(tokenUrl="auth/token")


def current_user(token: Annotated[str, Depends(bearer_token)], auth: AuthServiceDep) -> User:
    """The user the request's token names. Plain `def`: the lookup reaches the storage, so
    it runs in a worker thread; an unreachable storage is a 503, as on every route."""
    return auth.current_user(token)


CurrentUserDep = Annotated[User, Depends(current_user)]
