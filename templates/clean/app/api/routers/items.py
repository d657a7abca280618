"""HTTP routes for items: parse the request, call a use case, shape the response.

The routes are plain `def`: the database driver blocks, so FastAPI runs them in its worker
threads and the event loop stays free for other requests."""

from typing import Annotated, Any

from fastapi import APIRouter, Path, Query, status

from app.api.dependencies import ItemServiceDep
from app.api.errors import UNAVAILABLE_RESPONSE
from app.api.schemas import MAX_INT32, ItemCreate, ItemRead, Message
from app.domain.money import to_cents

router = APIRouter(prefix="/items", tags=["items"])

ItemId = Annotated[int, Path(ge=1, le=MAX_INT32)]
Responses = dict[int | str, dict[str, Any]]

# Every route here needs the database, so each may answer 503 (UNAVAILABLE_RESPONSE).
NOT_FOUND: Responses = {
    status.HTTP_404_NOT_FOUND: {"model": Message, "description": "No such item"},
    **UNAVAILABLE_RESPONSE,
}
CREATE_ERRORS: Responses = {
    # FastAPI's own answer to a body it cannot decode (not UTF-8).
    status.HTTP_400_BAD_REQUEST: {"model": Message, "description": "Body not readable"},
    status.HTTP_409_CONFLICT: {"model": Message, "description": "Name taken"},
    # app.api.body_limit refuses it before the route runs.
    413: {"model": Message, "description": "Body too large"},
    **UNAVAILABLE_RESPONSE,
}


@router.post(
    "",
    status_code=status.HTTP_201_CREATED,
    responses=CREATE_ERRORS,
)
def create_item(body: ItemCreate, items: ItemServiceDep) -> ItemRead:
    item = items.create(
        name=body.name, price_cents=to_cents(body.price), description=body.description
    )
    return ItemRead.model_validate(item)


@router.get("", responses=UNAVAILABLE_RESPONSE)
def list_items(
    items: ItemServiceDep,
    offset: Annotated[int, Query(ge=0, le=MAX_INT32)] = 0,
    limit: Annotated[int, Query(ge=1, le=100)] = 50,
) -> list[ItemRead]:
    return [ItemRead.model_validate(item) for item in items.list_page(offset, limit)]


@router.get("/{item_id}", responses=NOT_FOUND)
def get_item(item_id: ItemId, items: ItemServiceDep) -> ItemRead:
    return ItemRead.model_validate(items.get(item_id))


@router.delete("/{item_id}", status_code=status.HTTP_204_NO_CONTENT, responses=NOT_FOUND)
def delete_item(item_id: ItemId, items: ItemServiceDep) -> None:
    items.delete(item_id)
