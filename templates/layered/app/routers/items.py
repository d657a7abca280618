"""HTTP routes for items: validate, call the service, turn its errors into statuses.

The routes are `def`: the database driver blocks, so FastAPI runs each in a worker thread.
A database that cannot serve is answered 503 by the app's handler (app/core/errors.py).

Reading is public (a catalogue anyone may browse); creating needs a token, and changing or
deleting an item needs its owner's token.
"""

from typing import Annotated

from fastapi import APIRouter, HTTPException, Path, Query, status

from app.dependencies import CurrentUser, ItemServiceDep
from app.schemas import (
    BODY_ERRORS,
    MAX_ID,
    UNAUTHORIZED,
    UNAVAILABLE,
    ItemCreate,
    ItemPage,
    ItemRead,
    ItemUpdate,
    Message,
)
from app.schemas.common import Responses
from app.services.items import ItemNameTakenError, ItemNotFoundError

router = APIRouter(prefix="/items", tags=["items"], responses=UNAVAILABLE)

ItemId = Annotated[int, Path(ge=1, le=MAX_ID)]
NOT_FOUND: Responses = {404: {"model": Message, "description": "No such item of yours"}}
NAME_TAKEN: Responses = {409: {"model": Message, "description": "Name already taken"}}


def not_found(item_id: int) -> HTTPException:
    return HTTPException(status.HTTP_404_NOT_FOUND, detail=f"Item {item_id} not found")


def name_taken() -> HTTPException:
    return HTTPException(status.HTTP_409_CONFLICT, detail="An item with this name already exists")


@router.post(
    "",
    status_code=status.HTTP_201_CREATED,
    responses={**BODY_ERRORS, **UNAUTHORIZED, **NAME_TAKEN},
)
def create_item(body: ItemCreate, user: CurrentUser, service: ItemServiceDep) -> ItemRead:
    try:
        item = service.create(body, user)
    except ItemNameTakenError as error:
        raise name_taken() from error
    return ItemRead.model_validate(item)


@router.get("")
def list_items(
    service: ItemServiceDep,
    offset: Annotated[int, Query(ge=0, le=MAX_ID)] = 0,
    limit: Annotated[int, Query(ge=1, le=100)] = 50,
) -> ItemPage:
    items, total = service.page(offset, limit)
    return ItemPage(
        items=[ItemRead.model_validate(item) for item in items],
        total=total,
        offset=offset,
        limit=limit,
    )


@router.get("/{item_id}", responses=NOT_FOUND)
def get_item(item_id: ItemId, service: ItemServiceDep) -> ItemRead:
    try:
        return ItemRead.model_validate(service.get(item_id))
    except ItemNotFoundError as error:
        raise not_found(item_id) from error


@router.patch(
    "/{item_id}",
    responses={**BODY_ERRORS, **UNAUTHORIZED, **NOT_FOUND, **NAME_TAKEN},
)
def update_item(
    item_id: ItemId, body: ItemUpdate, user: CurrentUser, service: ItemServiceDep
) -> ItemRead:
    try:
        return ItemRead.model_validate(service.update(item_id, body, user))
    except ItemNotFoundError as error:
        raise not_found(item_id) from error
    except ItemNameTakenError as error:
        raise name_taken() from error


@router.delete(
    "/{item_id}",
    status_code=status.HTTP_204_NO_CONTENT,
    responses={**UNAUTHORIZED, **NOT_FOUND},
)
def delete_item(item_id: ItemId, user: CurrentUser, service: ItemServiceDep) -> None:
    try:
        service.delete(item_id, user)
    except ItemNotFoundError as error:
        raise not_found(item_id) from error
