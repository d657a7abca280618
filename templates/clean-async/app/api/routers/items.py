"""HTTP routes for items: parse the request, await a use case, shape the response."""

from typing import Annotated, Any

from fastapi import APIRouter, Path, Query, status

from app.api.dependencies import ItemServiceDep
from app.api.errors import DATABASE_UNAVAILABLE
from app.api.schemas import ItemCreate, ItemRead, Message
from app.domain.money import to_cents

# Every route here needs the database: when it is unreachable, the answer is a 503.
router = APIRouter(
    prefix="/items",
    tags=["items"],
    responses={
        status.HTTP_503_SERVICE_UNAVAILABLE: {"model": Message, "description": DATABASE_UNAVAILABLE}
    },
)

# Ids and offsets fit a 32-bit signed integer, the id column's type on every database.
MAX_ID = 2_147_483_647
ItemId = Annotated[int, Path(ge=1, le=MAX_ID)]
NOT_FOUND: dict[int | str, dict[str, Any]] = {
    status.HTTP_404_NOT_FOUND: {"model": Message, "description": "No such item"}
}


@router.post(
    "",
    status_code=status.HTTP_201_CREATED,
    responses={
        # FastAPI's answer to a body that is not text at all (bytes that are not UTF-8).
        status.HTTP_400_BAD_REQUEST: {"model": Message, "description": "Body not readable"},
        status.HTTP_409_CONFLICT: {"model": Message, "description": "Name taken"},
        # Answered by the app's body-size limit. A number: the constant was renamed.
        413: {"model": Message, "description": "Body too large"},
    },
)
async def create_item(body: ItemCreate, service: ItemServiceDep) -> ItemRead:
    item = await service.create(
        name=body.name, price_cents=to_cents(body.price), description=body.description
    )
    return ItemRead.from_entity(item)


@router.get("")
async def list_items(
    service: ItemServiceDep,
    offset: Annotated[int, Query(ge=0, le=MAX_ID)] = 0,
    limit: Annotated[int, Query(ge=1, le=100)] = 50,
) -> list[ItemRead]:
    return [ItemRead.from_entity(item) for item in await service.list_page(offset, limit)]


@router.get("/{item_id}", responses=NOT_FOUND)
async def get_item(item_id: ItemId, service: ItemServiceDep) -> ItemRead:
    return ItemRead.from_entity(await service.get(item_id))


@router.delete("/{item_id}", status_code=status.HTTP_204_NO_CONTENT, responses=NOT_FOUND)
async def delete_item(item_id: ItemId, service: ItemServiceDep) -> None:
    await service.delete(item_id)
