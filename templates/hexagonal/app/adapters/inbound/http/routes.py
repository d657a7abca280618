"""HTTP routes: parse the request, call the core's service, shape the response.

The routes do not know where the service comes from: bootstrap passes in the
dependency that provides one per request.
"""

from typing import Callable, List

from fastapi import APIRouter, Depends, Query, Response, status

from app.adapters.inbound.http.schemas import Health, ItemCreate, ItemRead
from app.core.services import ItemService

health_router = APIRouter(tags=["health"])


@health_router.get("/health", response_model=Health)
def health() -> Health:
    return Health(status="ok")


def items_router(item_service: Callable[..., ItemService]) -> APIRouter:
    router = APIRouter(prefix="/items", tags=["items"])

    @router.post("", response_model=ItemRead, status_code=status.HTTP_201_CREATED)
    def create_item(body: ItemCreate, service: ItemService = Depends(item_service)) -> ItemRead:
        item = service.create(name=body.name, price=body.price, description=body.description)
        return ItemRead.from_domain(item)

    @router.get("", response_model=List[ItemRead])
    def list_items(
        offset: int = Query(0, ge=0),
        limit: int = Query(100, ge=1, le=1000),
        service: ItemService = Depends(item_service),
    ) -> List[ItemRead]:
        return [ItemRead.from_domain(item) for item in service.list(offset, limit)]

    @router.get("/{item_id}", response_model=ItemRead)
    def get_item(item_id: int, service: ItemService = Depends(item_service)) -> ItemRead:
        return ItemRead.from_domain(service.get(item_id))

    @router.delete("/{item_id}", status_code=status.HTTP_204_NO_CONTENT, response_class=Response)
    def delete_item(item_id: int, service: ItemService = Depends(item_service)) -> Response:
        service.delete(item_id)
        return Response(status_code=status.HTTP_204_NO_CONTENT)

    return router
