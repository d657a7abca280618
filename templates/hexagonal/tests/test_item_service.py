import pytest

from app.adapters.outbound.memory.repository import InMemoryItemRepository
from app.core.model import ItemAlreadyExists, ItemNotFound
from app.core.services import ItemService


@pytest.fixture
def service():
    return ItemService(InMemoryItemRepository())


def test_create_then_get(service):
    item = service.create(name="widget", price=2.5)
    assert item.id is not None
    assert service.get(item.id) == item


def test_create_refuses_a_taken_name(service):
    service.create(name="widget", price=2.5)
    with pytest.raises(ItemAlreadyExists):
        service.create(name="widget", price=9.0)
    assert len(service.list()) == 1


def test_get_and_delete_of_a_missing_item_raise_not_found(service):
    with pytest.raises(ItemNotFound):
        service.get(1)
    with pytest.raises(ItemNotFound):
        service.delete(1)


def test_delete_removes_the_item(service):
    item = service.create(name="widget", price=2.5)
    service.delete(item.id)
    assert service.list() == []
