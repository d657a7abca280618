"""The use cases on the in-memory repository: the rules, without a database."""

import pytest

from app.application.items import ItemService
from app.domain.entities import NewItem
from app.domain.errors import ItemAlreadyExists, ItemNotFound
from app.infrastructure.memory_item_repository import InMemoryItemRepository

pytestmark = pytest.mark.anyio


@pytest.fixture
def service() -> ItemService:
    return ItemService(InMemoryItemRepository())


async def test_create_then_get(service: ItemService) -> None:
    item = await service.create(name="widget", price_cents=250, description="small")
    assert await service.get(item.id) == item
    assert (item.name, item.price_cents, item.description) == ("widget", 250, "small")


async def test_create_refuses_a_taken_name(service: ItemService) -> None:
    await service.create(name="widget", price_cents=250)
    with pytest.raises(ItemAlreadyExists):
        await service.create(name="widget", price_cents=900)
    assert [item.price_cents for item in await service.list_page()] == [250]


async def test_missing_item_raises_not_found(service: ItemService) -> None:
    with pytest.raises(ItemNotFound):
        await service.get(1)
    with pytest.raises(ItemNotFound):
        await service.delete(1)


async def test_delete_frees_the_name(service: ItemService) -> None:
    item = await service.create(name="widget", price_cents=250)
    await service.delete(item.id)
    assert await service.list_page() == []
    again = await service.create(name="widget", price_cents=100)
    assert again.id != item.id


@pytest.mark.parametrize(("name", "cents"), [("", 100), ("widget", -1)])
def test_new_item_rejects_what_the_domain_forbids(name: str, cents: int) -> None:
    with pytest.raises(ValueError):
        NewItem(name=name, price_cents=cents)
