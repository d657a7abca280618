"""HTTP routes for items: parse the request, call a use case, shape the response."""

from typing import List

from fastapi import APIRouter, Depends, Query, Response, status

from app.api.dependencies import get_item_repository
from app.api.schemas import ItemCreate, ItemRead
from app.application import items as use_cases
from app.domain.ports import ItemRepository

router = APIRouter(prefix="/items", tags=["items"])


@router.post("", response_model=ItemRead, status_code=status.HTTP_201_CREATED)
def create_item(body: ItemCreate, items: ItemRepository = Depends(get_item_repository)) -> ItemRead:
    item = use_cases.create_item(
        items, name=body.name, price=body.price, description=body.description
    )
    return ItemRead.from_entity(item)


@router.get("", response_model=List[ItemRead])
def list_items(
    offset: int = Query(0, ge=0),
    limit: int = Query(100, ge=1, le=1000),
    items: ItemRepository = Depends(get_item_repository),
) -> List[ItemRead]:
    return [ItemRead.from_entity(item) for item in use_cases.list_items(items, offset, limit)]


@router.get("/{item_id}", response_model=ItemRead)
def get_item(item_id: int, items: ItemRepository = Depends(get_item_repository)) -> ItemRead:
    return ItemRead.from_entity(use_cases.get_item(items, item_id))


@router.delete("/{item_id}", status_code=status.HTTP_204_NO_CONTENT, response_class=Response)
def delete_item(item_id: int, items: ItemRepository = Depends(get_item_repository)) -> Response:
    use_cases.delete_item(items, item_id)
    return Response(status_code=status.HTTP_204_NO_CONTENT)
