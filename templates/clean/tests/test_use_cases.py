"""The item use cases on the in-memory repository: the rules, without HTTP or SQL."""

import pytest

from app.application.items import ItemService
from app.domain.entities import NewItem
from app.domain.errors import ItemAlreadyExists, ItemNotFound
from app.infrastructure.memory_item_repository import InMemoryItemRepository


@pytest.fixture
def service() -> ItemService:
    return ItemService(InMemoryItemRepository())


def test_create_get_list_delete(service: ItemService) -> None:
    item = service.create("widget", 250, "a part")
    assert service.get(item.id) == item
    assert str(item.price) == "2.50"
    assert service.list_page() == [item]
    service.delete(item.id)
    assert service.list_page() == []


def test_errors(service: ItemService) -> None:
    service.create("widget", 250)
    with pytest.raises(ItemAlreadyExists, match="widget"):
        service.create("widget", 1)
    with pytest.raises(ItemNotFound, match="Item 7 not found"):
        service.get(7)
    with pytest.raises(ItemNotFound):
        service.delete(7)


@pytest.mark.parametrize(
    ("name", "price_cents", "message"),
    [("", 1, "needs a name"), ("x", -1, "cannot be negative")],
)
def test_a_new_item_checks_its_own_rules(name: str, price_cents: int, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        NewItem(name=name, price_cents=price_cents)
