"""Both implementations of each repository port behave the same."""

from collections.abc import AsyncIterator

import pytest

from app.domain.entities import ItemChanges, NewItem, NewUser
from app.domain.errors import EmailAlreadyRegistered, ItemAlreadyExists
from app.domain.ports import ItemRepository, UserRepository
from app.infrastructure.database import Database
from app.infrastructure.memory_item_repository import InMemoryItemRepository
from app.infrastructure.memory_user_repository import InMemoryUserRepository
from app.infrastructure.sql_item_repository import SqlItemRepository
from app.infrastructure.sql_user_repository import SqlUserRepository

pytestmark = pytest.mark.anyio


@pytest.fixture(params=["memory", "sql"])
async def repos(
    request: pytest.FixtureRequest, database_url: str
) -> AsyncIterator[tuple[ItemRepository, UserRepository]]:
    """An item and a user repository, the items owned by two users that exist."""
    if request.param == "memory":
        users: UserRepository = InMemoryUserRepository()
        await users.add(NewUser(email="ada@example.com", password_hash="h"))
        await users.add(NewUser(email="bob@example.com", password_hash="h"))
        yield InMemoryItemRepository(), users
        return
    database = Database(database_url)
    try:
        async with database.session() as session:
            users = SqlUserRepository(session)
            await users.add(NewUser(email="ada@example.com", password_hash="h"))
            await users.add(NewUser(email="bob@example.com", password_hash="h"))
            yield SqlItemRepository(session), users
    finally:
        await database.dispose()


@pytest.fixture
def repo(repos: tuple[ItemRepository, UserRepository]) -> ItemRepository:
    return repos[0]


@pytest.fixture
def users(repos: tuple[ItemRepository, UserRepository]) -> UserRepository:
    return repos[1]


ADA, BOB = 1, 2


def new(name: str, cents: int = 1, owner: int = ADA, description: str | None = None) -> NewItem:
    return NewItem(name=name, price_cents=cents, owner_id=owner, description=description)


async def test_add_assigns_ids_and_get_finds_them(repo: ItemRepository) -> None:
    first = await repo.add(new("a", 100))
    second = await repo.add(new("b", 999_999_999_999, BOB, "bee"))
    assert first.id != second.id
    assert await repo.get(first.id) == first
    assert await repo.get(second.id) == second
    assert second.owner_id == BOB


async def test_missing_entries(repo: ItemRepository) -> None:
    assert await repo.get(42) is None
    assert await repo.delete(42, ADA) is False
    assert await repo.update(42, ADA, ItemChanges(price_cents=1)) is None


async def test_add_refuses_a_taken_name_and_stays_usable(repo: ItemRepository) -> None:
    await repo.add(new("a", 100))
    with pytest.raises(ItemAlreadyExists):
        await repo.add(new("a", 200, BOB))
    await repo.add(new("b", 300))
    assert [item.price_cents for item in await repo.list_page(0, 10)] == [100, 300]


async def test_list_pages_in_id_order_and_counts_all(repo: ItemRepository) -> None:
    for name in "abcde":
        await repo.add(new(name))
    assert [item.name for item in await repo.list_page(0, 50)] == list("abcde")
    assert [item.name for item in await repo.list_page(1, 2)] == ["b", "c"]
    assert await repo.list_page(5, 50) == []
    assert await repo.count() == 5


async def test_update_and_delete_only_for_the_owner(repo: ItemRepository) -> None:
    item = await repo.add(new("a", 100, description="d"))
    assert await repo.update(item.id, BOB, ItemChanges(price_cents=1)) is None
    assert await repo.delete(item.id, BOB) is False
    assert await repo.get(item.id) == item
    changed = await repo.update(item.id, ADA, ItemChanges(price_cents=5, description=None))
    assert changed is not None
    assert (changed.name, changed.price_cents, changed.description) == ("a", 5, None)
    assert await repo.update(item.id, ADA, ItemChanges()) == changed
    assert await repo.get(item.id) == changed
    assert await repo.delete(item.id, ADA) is True
    assert await repo.get(item.id) is None


async def test_update_to_a_taken_name_is_refused_and_stays_usable(repo: ItemRepository) -> None:
    first = await repo.add(new("a"))
    second = await repo.add(new("b"))
    with pytest.raises(ItemAlreadyExists):
        await repo.update(second.id, ADA, ItemChanges(name="a"))
    assert await repo.list_page(0, 10) == [first, second]
    renamed = await repo.update(second.id, ADA, ItemChanges(name="c"))
    assert renamed is not None
    assert renamed.name == "c"
    await repo.add(new("b"))


async def test_users_by_id_and_email(users: UserRepository) -> None:
    user = await users.add(NewUser(email="cy@example.com", password_hash="hash"))
    assert await users.get(user.id) == user
    assert await users.get_by_email("cy@example.com") == user
    assert await users.get_by_email("nobody@example.com") is None
    assert await users.get(user.id + 100) is None


async def test_a_taken_email_is_refused_and_the_repository_stays_usable(
    users: UserRepository,
) -> None:
    with pytest.raises(EmailAlreadyRegistered):
        await users.add(NewUser(email="ada@example.com", password_hash="other"))
    assert (await users.add(NewUser(email="cy@example.com", password_hash="h"))).id > BOB


def test_a_new_user_is_lower_cased() -> None:
    with pytest.raises(ValueError):
        NewUser(email="Ada@example.com", password_hash="h")
