"""HTTP routes for items: parse the request, call a use case, shape the response.

Reading is public (the example is a public catalogue); creating needs a token, and an item
can be changed or deleted only by its owner. The routes are plain `def`: the database
driver blocks, so FastAPI runs them in its worker threads and the event loop stays free
for other requests."""

from typing import Annotated

from fastapi import APIRouter, Path, Query, status

from app.api.dependencies import CurrentUserDep, ItemServiceDep
from app.api.errors import UNAUTHORIZED_RESPONSE, UNAVAILABLE_RESPONSE, Responses
from app.api.schemas import MAX_INT32, ItemCreate, ItemPage, ItemRead, ItemUpdate, Message
from app.domain.entities import UNSET, ItemChanges
from app.domain.money import to_cents

router = APIRouter(prefix="/items", tags=["items"])

ItemId = Annotated[int, Path(ge=1, le=MAX_INT32)]

# Every route here needs the database, so each may answer 503 (UNAVAILABLE_RESPONSE).
NOT_FOUND: Responses = {
    # Someone else's item is answered the same way: its owner's business alone.
    status.HTTP_404_NOT_FOUND: {"model": Message, "description": "No such item of yours"},
    **UNAVAILABLE_RESPONSE,
}
BODY_ERRORS: Responses = {
    # FastAPI's own answer to a body it cannot decode (not UTF-8).
    status.HTTP_400_BAD_REQUEST: {"model": Message, "description": "Body not readable"},
    status.HTTP_409_CONFLICT: {"model": Message, "description": "Name taken"},
    # app.api.body_limit refuses it before the route runs.
    413: {"model": Message, "description": "Body too large"},
    **UNAUTHORIZED_RESPONSE,
    **UNAVAILABLE_RESPONSE,
}


@router.post("", status_code=status.HTTP_201_CREATED, responses=BODY_ERRORS)
def create_item(body: ItemCreate, items: ItemServiceDep, user: CurrentUserDep) -> ItemRead:
    item = items.create(
        name=body.name,
        price_cents=to_cents(body.price),
        owner_id=user.id,
        description=body.description,
    )
    return ItemRead.model_validate(item)


@router.get("", responses=UNAVAILABLE_RESPONSE)
def list_items(
    items: ItemServiceDep,
    offset: Annotated[int, Query(ge=0, le=MAX_INT32)] = 0,
    limit: Annotated[int, Query(ge=1, le=100)] = 50,
) -> ItemPage:
    # Every item of the catalogue. For owner-only reads, filter on the caller instead:
    # take a CurrentUserDep and select `ItemRow.owner_id == user.id` in the repository.
    page = items.list_page(offset, limit)
    return ItemPage(
        items=[ItemRead.model_validate(item) for item in page.items],
        total=page.total,
        offset=offset,
        limit=limit,
    )


@router.get("/{item_id}", responses=NOT_FOUND)
def get_item(item_id: ItemId, items: ItemServiceDep) -> ItemRead:
    return ItemRead.model_validate(items.get(item_id))


@router.patch("/{item_id}", responses={**BODY_ERRORS, **NOT_FOUND})
def update_item(
    item_id: ItemId, body: ItemUpdate, items: ItemServiceDep, user: CurrentUserDep
) -> ItemRead:
    # A field left out is None here and stays UNSET; a null name or price never gets here.
    changes = ItemChanges(
        name=UNSET if body.name is None else body.name,
        price_cents=UNSET if body.price is None else to_cents(body.price),
        description=body.description if "description" in body.model_fields_set else UNSET,
    )
    return ItemRead.model_validate(items.update(item_id, user.id, changes))


@router.delete(
    "/{item_id}",
    status_code=status.HTTP_204_NO_CONTENT,
    responses={**UNAUTHORIZED_RESPONSE, **NOT_FOUND},
)
def delete_item(item_id: ItemId, items: ItemServiceDep, user: CurrentUserDep) -> None:
    items.delete(item_id, user.id)
