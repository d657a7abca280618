"""HTTP routes for items: validate, call the service, turn its errors into statuses.

The routes are `def`: the database driver blocks, so FastAPI runs each in a worker thread.
A database that cannot serve is answered 503 by the app's handler (app/core/errors.py).
"""

from typing import Annotated, Any

from fastapi import APIRouter, HTTPException, Path, Query, status

from app.dependencies import ItemServiceDep
from app.schemas import MAX_ID, UNAVAILABLE, ItemCreate, ItemRead, Message
from app.services.items import ItemNameTakenError, ItemNotFoundError

router = APIRouter(prefix="/items", tags=["items"], responses=UNAVAILABLE)

ItemId = Annotated[int, Path(ge=1, le=MAX_ID)]
NOT_FOUND: dict[int | str, dict[str, Any]] = {
    404: {"model": Message, "description": "No such item"}
}


def not_found(item_id: int) -> HTTPException:
    return HTTPException(status.HTTP_404_NOT_FOUND, detail=f"Item {item_id} not found")


@router.post(
    "",
    status_code=status.HTTP_201_CREATED,
    responses={
        # Raised by FastAPI itself for a body that is not UTF-8 text.
        400: {"model": Message, "description": "Body cannot be decoded"},
        409: {"model": Message, "description": "Name already taken"},
    },
)
def create_item(body: ItemCreate, service: ItemServiceDep) -> ItemRead:
    try:
        item = service.create(body)
    except ItemNameTakenError as error:
        raise HTTPException(
            status.HTTP_409_CONFLICT, detail="An item with this name already exists"
        ) from error
    return ItemRead.model_validate(item)


@router.get("")
def list_items(
    service: ItemServiceDep,
    offset: Annotated[int, Query(ge=0, le=MAX_ID)] = 0,
    limit: Annotated[int, Query(ge=1, le=100)] = 50,
) -> list[ItemRead]:
    return [ItemRead.model_validate(item) for item in service.page(offset, limit)]


@router.get("/{item_id}", responses=NOT_FOUND)
def get_item(item_id: ItemId, service: ItemServiceDep) -> ItemRead:
    try:
        return ItemRead.model_validate(service.get(item_id))
    except ItemNotFoundError as error:
        raise not_found(item_id) from error


@router.delete("/{item_id}", status_code=status.HTTP_204_NO_CONTENT, responses=NOT_FOUND)
def delete_item(item_id: ItemId, service: ItemServiceDep) -> None:
    try:
        service.delete(item_id)
    except ItemNotFoundError as error:
        raise not_found(item_id) from error
