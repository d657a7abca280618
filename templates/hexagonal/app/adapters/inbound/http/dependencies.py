"""What the HTTP adapter needs to be given, and the dependencies that hand it to routes.

Bootstrap builds an `Adapters` in the application's lifespan and keeps it on
`app.state.adapters`; the routes never learn which outbound adapter is behind the service.
"""

from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager
from dataclasses import dataclass
from typing import Annotated

from fastapi import Depends, FastAPI, Request

from app.core.services import ItemService

# Opens a service for one request and closes what it holds (a database session, say).
ItemServiceProvider = Callable[[], AbstractContextManager[ItemService]]
# Answers whether the storage behind the service can serve requests now.
ReadinessProbe = Callable[[], bool]


@dataclass(frozen=True)
class Adapters:
    item_services: ItemServiceProvider
    readiness: ReadinessProbe


def install(app: FastAPI, adapters: Adapters) -> None:
    app.state.adapters = adapters


def installed(request: Request) -> Adapters:
    adapters: Adapters = request.app.state.adapters
    return adapters


def item_service(request: Request) -> Iterator[ItemService]:
    with installed(request).item_services() as service:
        yield service


def readiness(request: Request) -> ReadinessProbe:
    return installed(request).readiness


ItemServiceDep = Annotated[ItemService, Depends(item_service)]
ReadinessDep = Annotated[ReadinessProbe, Depends(readiness)]
