"""Both ItemRepository implementations behave the same."""

from collections.abc import AsyncIterator

import pytest

from app.domain.entities import NewItem
from app.domain.errors import ItemAlreadyExists
from app.domain.ports import ItemRepository
from app.infrastructure.database import Database
from app.infrastructure.memory_item_repository import InMemoryItemRepository
from app.infrastructure.sql_item_repository import SqlItemRepository

pytestmark = pytest.mark.anyio


@pytest.fixture(params=["memory", "sql"])
async def repo(request: pytest.FixtureRequest, database_url: str) -> AsyncIterator[ItemRepository]:
    if request.param == "memory":
        yield InMemoryItemRepository()
        return
    database = Database(database_url)
    try:
        async with database.session() as session:
            yield SqlItemRepository(session)
    finally:
        await database.dispose()


async def test_add_assigns_ids_and_get_finds_them(repo: ItemRepository) -> None:
    first = await repo.add(NewItem(name="a", price_cents=100))
    second = await repo.add(NewItem(name="b", price_cents=999_999_999_999, description="bee"))
    assert first.id != second.id
    assert await repo.get(first.id) == first
    assert await repo.get(second.id) == second


async def test_missing_entries(repo: ItemRepository) -> None:
    assert await repo.get(42) is None
    assert await repo.delete(42) is False


async def test_add_refuses_a_taken_name_and_stays_usable(repo: ItemRepository) -> None:
    await repo.add(NewItem(name="a", price_cents=100))
    with pytest.raises(ItemAlreadyExists):
        await repo.add(NewItem(name="a", price_cents=200))
    await repo.add(NewItem(name="b", price_cents=300))
    assert [item.price_cents for item in await repo.list_page(0, 10)] == [100, 300]


async def test_list_pages_in_id_order(repo: ItemRepository) -> None:
    for name in "abcde":
        await repo.add(NewItem(name=name, price_cents=1))
    assert [item.name for item in await repo.list_page(0, 50)] == list("abcde")
    assert [item.name for item in await repo.list_page(1, 2)] == ["b", "c"]
    assert await repo.list_page(5, 50) == []


async def test_delete(repo: ItemRepository) -> None:
    item = await repo.add(NewItem(name="a", price_cents=1))
    assert await repo.delete(item.id) is True
    assert await repo.get(item.id) is None
    assert await repo.list_page(0, 50) == []
