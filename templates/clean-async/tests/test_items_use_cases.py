"""The use cases on the in-memory repositories: the rules, without a database."""

import pytest

from app.application.items import ItemService
from app.domain.entities import ItemChanges, NewItem
from app.domain.errors import ItemAlreadyExists, ItemNotFound
from app.infrastructure.memory_item_repository import InMemoryItemRepository

pytestmark = pytest.mark.anyio

OWNER = 1
OTHER = 2


@pytest.fixture
def service() -> ItemService:
    return ItemService(InMemoryItemRepository())


async def test_create_then_get(service: ItemService) -> None:
    item = await service.create(name="widget", price_cents=250, owner_id=OWNER, description="s")
    assert await service.get(item.id) == item
    assert (item.name, item.price_cents, item.description, item.owner_id) == (
        "widget",
        250,
        "s",
        OWNER,
    )


async def test_create_refuses_a_taken_name(service: ItemService) -> None:
    await service.create(name="widget", price_cents=250, owner_id=OWNER)
    with pytest.raises(ItemAlreadyExists):
        await service.create(name="widget", price_cents=900, owner_id=OTHER)
    page = await service.list_page()
    assert ([item.price_cents for item in page.items], page.total) == ([250], 1)


async def test_missing_or_not_owned_item_raises_not_found(service: ItemService) -> None:
    item = await service.create(name="widget", price_cents=250, owner_id=OWNER)
    with pytest.raises(ItemNotFound):
        await service.get(item.id + 1)
    for item_id, owner in [(item.id + 1, OWNER), (item.id, OTHER)]:
        with pytest.raises(ItemNotFound):
            await service.update(item_id, owner, ItemChanges(price_cents=1))
        with pytest.raises(ItemNotFound):
            await service.delete(item_id, owner)
    assert await service.get(item.id) == item


async def test_update_changes_only_what_is_given(service: ItemService) -> None:
    item = await service.create(name="widget", price_cents=250, owner_id=OWNER, description="s")
    cleared = await service.update(item.id, OWNER, ItemChanges(description=None))
    assert (cleared.name, cleared.price_cents, cleared.description) == ("widget", 250, None)
    renamed = await service.update(item.id, OWNER, ItemChanges(name="gear", price_cents=5))
    assert (renamed.name, renamed.price_cents, renamed.description) == ("gear", 5, None)
    assert await service.update(item.id, OWNER, ItemChanges()) == renamed
    # The old name is free again, the new one taken.
    await service.create(name="widget", price_cents=1, owner_id=OTHER)
    with pytest.raises(ItemAlreadyExists):
        await service.create(name="gear", price_cents=1, owner_id=OTHER)


async def test_delete_frees_the_name(service: ItemService) -> None:
    item = await service.create(name="widget", price_cents=250, owner_id=OWNER)
    await service.delete(item.id, OWNER)
    assert (await service.list_page()).total == 0
    again = await service.create(name="widget", price_cents=100, owner_id=OWNER)
    assert again.id != item.id


@pytest.mark.parametrize(("name", "cents"), [("", 100), ("widget", -1)])
def test_new_item_rejects_what_the_domain_forbids(name: str, cents: int) -> None:
    with pytest.raises(ValueError):
        NewItem(name=name, price_cents=cents, owner_id=OWNER)
    with pytest.raises(ValueError):
        ItemChanges(name=name, price_cents=cents)
