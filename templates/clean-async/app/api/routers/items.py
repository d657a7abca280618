"""HTTP routes for items: parse the request, await a use case, shape the response.

Reads are public: the example is a catalogue anyone may browse. Writes need a token, and
an item can be changed or removed only by the user who created it.
"""

from typing import Annotated

from fastapi import APIRouter, Path, Query, status

from app.api.dependencies import CurrentUser, ItemServiceDep
from app.api.responses import UNAUTHORIZED, UNAVAILABLE, UNREADABLE_BODY, Responses
from app.api.schemas import ItemCreate, ItemPageRead, ItemRead, ItemUpdate, Message
from app.domain.entities import UNCHANGED, ItemChanges
from app.domain.money import to_cents

# Every route here needs the database: when it is unreachable, the answer is a 503.
router = APIRouter(prefix="/items", tags=["items"], responses=UNAVAILABLE)

# Ids and offsets fit a 32-bit signed integer, the id column's type on every database.
MAX_ID = 2_147_483_647
ItemId = Annotated[int, Path(ge=1, le=MAX_ID)]
NOT_FOUND: Responses = {
    status.HTTP_404_NOT_FOUND: {"model": Message, "description": "No such item"}
}
# Another user's item is answered as a missing one.
NOT_FOUND_OR_NOT_YOURS: Responses = {
    status.HTTP_404_NOT_FOUND: {"model": Message, "description": "No such item of yours"}
}
NAME_TAKEN: Responses = {status.HTTP_409_CONFLICT: {"model": Message, "description": "Name taken"}}


@router.post(
    "",
    status_code=status.HTTP_201_CREATED,
    responses={**UNAUTHORIZED, **NAME_TAKEN, **UNREADABLE_BODY},
)
async def create_item(body: ItemCreate, user: CurrentUser, service: ItemServiceDep) -> ItemRead:
    item = await service.create(
        name=body.name,
        price_cents=to_cents(body.price),
        owner_id=user.id,
        description=body.description,
    )
    return ItemRead.from_entity(item)


@router.get("")
async def list_items(
    service: ItemServiceDep,
    offset: Annotated[int, Query(ge=0, le=MAX_ID)] = 0,
    limit: Annotated[int, Query(ge=1, le=100)] = 50,
) -> ItemPageRead:
    """A page of items in id order, with the number of items in all."""
    # A listing of the caller's own items only would add `owner_id = user.id` to the query
    # (a CurrentUser parameter here, a filter in the repository's list_page and count).
    return ItemPageRead.from_page(await service.list_page(offset, limit), offset, limit)


@router.get("/{item_id}", responses=NOT_FOUND)
async def get_item(item_id: ItemId, service: ItemServiceDep) -> ItemRead:
    return ItemRead.from_entity(await service.get(item_id))


@router.patch(
    "/{item_id}",
    responses={**UNAUTHORIZED, **NOT_FOUND_OR_NOT_YOURS, **NAME_TAKEN, **UNREADABLE_BODY},
)
async def update_item(
    item_id: ItemId, body: ItemUpdate, user: CurrentUser, service: ItemServiceDep
) -> ItemRead:
    """Change the fields sent and only those; a null description clears it."""
    sent = body.model_fields_set
    changes = ItemChanges(
        name=body.name if "name" in sent and body.name is not None else UNCHANGED,
        price_cents=to_cents(body.price)
        if "price" in sent and body.price is not None
        else UNCHANGED,
        description=body.description if "description" in sent else UNCHANGED,
    )
    return ItemRead.from_entity(await service.update(item_id, user.id, changes))


@router.delete(
    "/{item_id}",
    status_code=status.HTTP_204_NO_CONTENT,
    responses={**UNAUTHORIZED, **NOT_FOUND_OR_NOT_YOURS},
)
async def delete_item(item_id: ItemId, user: CurrentUser, service: ItemServiceDep) -> None:
    await service.delete(item_id, user.id)
