"""HTTP routes: parse the request, call the core's service, shape the response."""

from typing import Annotated, Any

from fastapi import APIRouter, Path, Query, status

from app.adapters.inbound.http.dependencies import ItemServiceDep, StorageCheckDep
from app.adapters.inbound.http.schemas import ErrorDetail, Health, ItemCreate, ItemRead

# Ids and offsets are 32-bit signed integers in every database the adapter supports.
MAX_ID = 2_147_483_647

ItemId = Annotated[int, Path(ge=1, le=MAX_ID)]
Responses = dict[int | str, dict[str, Any]]
# Every route that reaches the storage answers 503 while it cannot (errors.py).
UNAVAILABLE: Responses = {status.HTTP_503_SERVICE_UNAVAILABLE: {"model": ErrorDetail}}
NOT_FOUND: Responses = {status.HTTP_404_NOT_FOUND: {"model": ErrorDetail}}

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
    "",
    status_code=status.HTTP_201_CREATED,
    responses={
        # FastAPI answers 400 itself when the body is not text at all (invalid UTF-8).
        status.HTTP_400_BAD_REQUEST: {"model": ErrorDetail},
        status.HTTP_409_CONFLICT: {"model": ErrorDetail},
        # The body passed MAX_BODY_BYTES (body_limit.py).
        413: {"model": ErrorDetail},
    },
)
def create_item(body: ItemCreate, service: ItemServiceDep) -> ItemRead:
    return ItemRead.from_domain(service.create(body.to_domain()))


@items_router.get("")
def list_items(
    service: ItemServiceDep,
    offset: Annotated[int, Query(ge=0, le=MAX_ID)] = 0,
    limit: Annotated[int, Query(ge=1, le=100)] = 50,
) -> list[ItemRead]:
    return [ItemRead.from_domain(item) for item in service.list_items(offset, limit)]


@items_router.get("/{item_id}", responses=NOT_FOUND)
def get_item(item_id: ItemId, service: ItemServiceDep) -> ItemRead:
    return ItemRead.from_domain(service.get(item_id))


@items_router.delete("/{item_id}", status_code=status.HTTP_204_NO_CONTENT, responses=NOT_FOUND)
def delete_item(item_id: ItemId, service: ItemServiceDep) -> None:
    service.delete(item_id)
