"""HTTP routes of /health and /items: parse the request, call the core's service, shape
the response."""

from typing import Annotated, Any

from fastapi import APIRouter, Path, Query, status

from app.adapters.inbound.http.dependencies import CurrentUserDep, ItemServiceDep, StorageCheckDep
from app.adapters.inbound.http.schemas import (
    ErrorDetail,
    Health,
    ItemCreate,
    ItemList,
    ItemRead,
    ItemUpdate,
)

# Ids and offsets are 32-bit signed integers in every database the adapter supports.
MAX_ID = 2_147_483_647

ItemId = Annotated[int, Path(ge=1, le=MAX_ID)]
Responses = dict[int | str, dict[str, Any]]
# Every route that reaches the storage answers 503 while it cannot (errors.py).
UNAVAILABLE: Responses = {status.HTTP_503_SERVICE_UNAVAILABLE: {"model": ErrorDetail}}
NOT_FOUND: Responses = {status.HTTP_404_NOT_FOUND: {"model": ErrorDetail}}
# A missing, expired or forged token (dependencies.py, errors.py).
UNAUTHORIZED: Responses = {status.HTTP_401_UNAUTHORIZED: {"model": ErrorDetail}}
# What a route with a body may answer before it runs: FastAPI's 400 for a body that is not
# text at all (invalid UTF-8), and 413 for one over MAX_BODY_BYTES (body_limit.py).
BODY: Responses = {
    status.HTTP_400_BAD_REQUEST: {"model": ErrorDetail},
    413: {"model": ErrorDetail},
}
CONFLICT: Responses = {status.HTTP_409_CONFLICT: {"model": ErrorDetail}}

health_router = APIRouter(prefix="/health", tags=["health"])


# `async def` where a route waits for nothing; `def` where it calls the storage, whose
# driver blocks: FastAPI runs those in its worker threads.
@health_router.get("")
async def health() -> Health:
    """Liveness: the process answers. Touches nothing else."""
    return Health()


@health_router.get("/ready", responses=UNAVAILABLE)
def ready(check_storage: StorageCheckDep) -> Health:
    """Readiness: the storage answers too."""
    check_storage()
    return Health()


items_router = APIRouter(prefix="/items", tags=["items"], responses=UNAVAILABLE)


@items_router.post(
    "", status_code=status.HTTP_201_CREATED, responses=UNAUTHORIZED | CONFLICT | BODY
)
def create_item(body: ItemCreate, user: CurrentUserDep, service: ItemServiceDep) -> ItemRead:
    """Create an item owned by the caller."""
    return ItemRead.from_domain(service.create(body.to_domain(owner_id=user.id)))


# Reads are public: the example is a catalogue anyone may browse. To show callers only
# their own items, add `user: CurrentUserDep` here and filter the items on user.id.
@items_router.get("")
def list_items(
    service: ItemServiceDep,
    offset: Annotated[int, Query(ge=0, le=MAX_ID)] = 0,
    limit: Annotated[int, Query(ge=1, le=100)] = 50,
) -> ItemList:
    """A page of items in id order, and how many there are in all."""
    return ItemList.from_domain(service.list_items(offset, limit), offset=offset, limit=limit)


@items_router.get("/{item_id}", responses=NOT_FOUND)
def get_item(item_id: ItemId, service: ItemServiceDep) -> ItemRead:
    return ItemRead.from_domain(service.get(item_id))


@items_router.patch("/{item_id}", responses=UNAUTHORIZED | NOT_FOUND | CONFLICT | BODY)
def update_item(
    item_id: ItemId, body: ItemUpdate, user: CurrentUserDep, service: ItemServiceDep
) -> ItemRead:
    """Change the fields sent, on an item of the caller's; another's is answered 404."""
    return ItemRead.from_domain(service.update(item_id, user.id, body.to_domain()))


@items_router.delete(
    "/{item_id}", status_code=status.HTTP_204_NO_CONTENT, responses=UNAUTHORIZED | NOT_FOUND
)
def delete_item(item_id: ItemId, user: CurrentUserDep, service: ItemServiceDep) -> None:
    """Delete an item of the caller's; another's is answered 404."""
    service.delete(item_id, user.id)
