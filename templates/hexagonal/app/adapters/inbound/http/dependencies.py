"""What the HTTP adapter needs to be given, and the dependencies that hand it to routes.

Bootstrap builds an `Adapters` in the application's lifespan and keeps it on
`app.state.adapters`; the routes never learn which outbound adapter is behind the service.
"""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Annotated

from fastapi import Depends, FastAPI, Request

from app.core.services import ItemService

# Returns when the storage behind the service can serve requests now; raises the port's
# StorageUnavailable when it cannot.
StorageCheck = Callable[[], None]


@dataclass(frozen=True)
class Adapters:
    items: ItemService
    check_storage: StorageCheck


def install(app: FastAPI, adapters: Adapters) -> None:
    app.state.adapters = adapters


def installed(request: Request) -> Adapters:
    adapters: Adapters = request.app.state.adapters
    return adapters


# Both are `async def`: they only read app.state, so they run on the event loop and cost
# no worker thread. The service holds no connection between calls; each repository call
# opens and closes its own session inside the worker thread that runs the route.
async def item_service(request: Request) -> ItemService:
    return installed(request).items


async def storage_check(request: Request) -> StorageCheck:
    return installed(request).check_storage


ItemServiceDep = Annotated[ItemService, Depends(item_service)]
StorageCheckDep = Annotated[StorageCheck, Depends(storage_check)]
