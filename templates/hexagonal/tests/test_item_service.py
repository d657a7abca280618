"""The use cases on the memory adapter: no framework, no database."""

import pytest

from app.adapters.outbound.memory.repository import InMemoryItemRepository
from app.core.model import ItemAlreadyExists, ItemNotFound, NewItem
from app.core.services import ItemService

WIDGET = NewItem(name="widget", price_cents=250)


@pytest.fixture
def service() -> ItemService:
    return ItemService(InMemoryItemRepository())


def test_create_then_get_and_list(service: ItemService) -> None:
    item = service.create(WIDGET)
    assert (item.name, item.price_cents, item.description) == ("widget", 250, None)
    assert service.get(item.id) == item
    assert service.list_items(offset=0, limit=10) == [item]


def test_create_refuses_a_taken_name(service: ItemService) -> None:
    service.create(WIDGET)
    with pytest.raises(ItemAlreadyExists):
        service.create(NewItem(name="widget", price_cents=900))
    assert len(service.list_items(offset=0, limit=10)) == 1


def test_get_and_delete_of_a_missing_item_raise_not_found(service: ItemService) -> None:
    with pytest.raises(ItemNotFound, match="Item 1 not found"):
        service.get(1)
    with pytest.raises(ItemNotFound):
        service.delete(1)


def test_delete_removes_the_item(service: ItemService) -> None:
    item = service.create(WIDGET)
    service.delete(item.id)
    assert service.list_items(offset=0, limit=10) == []
    with pytest.raises(ItemNotFound):
        service.get(item.id)
