"""HTTP routes for items: validate, call the service, turn its errors into statuses."""

from typing import List

from fastapi import APIRouter, Depends, HTTPException, Query, Response, status

from app.dependencies import get_item_service
from app.schemas import ItemCreate, ItemRead
from app.services.items import ItemNameTakenError, ItemNotFoundError, ItemService

router = APIRouter(prefix="/items", tags=["items"])


def to_read(item) -> ItemRead:
    return ItemRead(id=item.id, name=item.name, description=item.description, price=item.price)


def not_found(item_id: int) -> HTTPException:
    return HTTPException(status_code=status.HTTP_404_NOT_FOUND, detail=f"Item {item_id} not found")


@router.post("", response_model=ItemRead, status_code=status.HTTP_201_CREATED)
def create_item(body: ItemCreate, service: ItemService = Depends(get_item_service)) -> ItemRead:
    try:
        return to_read(service.create(body))
    except ItemNameTakenError:
        raise HTTPException(
            status_code=status.HTTP_409_CONFLICT,
            detail=f"An item named {body.name!r} already exists",
        )


@router.get("", response_model=List[ItemRead])
def list_items(
    offset: int = Query(0, ge=0),
    limit: int = Query(100, ge=1, le=1000),
    service: ItemService = Depends(get_item_service),
) -> List[ItemRead]:
    return [to_read(item) for item in service.list(offset, limit)]


@router.get("/{item_id}", response_model=ItemRead)
def get_item(item_id: int, service: ItemService = Depends(get_item_service)) -> ItemRead:
    try:
        return to_read(service.get(item_id))
    except ItemNotFoundError:
        raise not_found(item_id)


@router.delete("/{item_id}", status_code=status.HTTP_204_NO_CONTENT, response_class=Response)
def delete_item(item_id: int, service: ItemService = Depends(get_item_service)) -> Response:
    try:
        service.delete(item_id)
    except ItemNotFoundError:
        raise not_found(item_id)
    return Response(status_code=status.HTTP_204_NO_CONTENT)
