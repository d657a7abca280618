"""Both implementations of each repository port keep the same promises, under concurrency
too."""

import sys
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor

import pytest
from sqlalchemy.pool import QueuePool

from app.domain.entities import Item, ItemChanges, NewItem, NewUser, User
from app.domain.errors import EmailAlreadyRegistered, ItemAlreadyExists
from app.domain.ports import ItemRepository, UserRepository
from app.infrastructure.database import Database
from app.infrastructure.memory_item_repository import InMemoryItemRepository
from app.infrastructure.memory_user_repository import InMemoryUserRepository
from app.infrastructure.sql_item_repository import SqlItemRepository
from app.infrastructure.sql_user_repository import SqlUserRepository

# Makes a repository; repositories made by one factory share their storage, as the
# requests of one server do.
RepositoryFactory = Callable[[], ItemRepository]


@pytest.fixture
def database(database_url: str) -> Iterator[Database]:
    database = Database(database_url)
    database.upgrade()
    yield database
    database.dispose()


@pytest.fixture(params=["memory", "sql"])
def user_repo(request: pytest.FixtureRequest) -> UserRepository:
    if request.param == "memory":
        return InMemoryUserRepository()
    database: Database = request.getfixturevalue("database")
    return SqlUserRepository(database.sessions, database.write_lock)


@pytest.fixture
def owners(user_repo: UserRepository) -> tuple[User, User]:
    # Items need owners: on SQL, a foreign key says so.
    return (
        user_repo.add(NewUser(email="owner@example.com", password_hash="h")),
        user_repo.add(NewUser(email="other@example.com", password_hash="h")),
    )


@pytest.fixture
def make_repo(request: pytest.FixtureRequest, user_repo: UserRepository) -> RepositoryFactory:
    if isinstance(user_repo, InMemoryUserRepository):
        shared = InMemoryItemRepository()
        return lambda: shared
    database: Database = request.getfixturevalue("database")
    return lambda: SqlItemRepository(database.sessions, database.write_lock)


@pytest.fixture
def repo(make_repo: RepositoryFactory, owners: tuple[User, User]) -> ItemRepository:
    return make_repo()


OWNER = 1
OTHER = 2


def new(name: str, price_cents: int = 100, description: str | None = None) -> NewItem:
    return NewItem(name=name, price_cents=price_cents, owner_id=OWNER, description=description)


def test_users_are_added_and_found_by_id_and_exact_email(
    user_repo: UserRepository, owners: tuple[User, User]
) -> None:
    owner, other = owners
    assert (owner.id, other.id) == (OWNER, OTHER)
    assert owner == User(id=owner.id, email="owner@example.com", password_hash="h")
    assert user_repo.get(owner.id) == owner
    assert user_repo.get_by_email("other@example.com") == other
    assert user_repo.get(99) is None
    assert user_repo.get_by_email("OWNER@example.com") is None
    assert user_repo.get_by_email("nobody@example.com") is None
    with pytest.raises(EmailAlreadyRegistered):
        user_repo.add(NewUser(email="owner@example.com", password_hash="other"))
    assert user_repo.get(owner.id) == owner


@pytest.mark.parametrize("email", ["a\x00b@example.com", "a" * 255])
def test_an_email_no_user_can_have_finds_no_one(database: Database, email: str) -> None:
    # On PostgreSQL, a NUL in a query would fail the query rather than find no one.
    assert SqlUserRepository(database.sessions).get_by_email(email) is None


@pytest.mark.usefixtures("tiny_switch_interval")
def test_concurrent_sign_ups_of_one_email_store_it_once(user_repo: UserRepository) -> None:
    start = threading.Barrier(8)

    def add(n: int) -> bool:
        start.wait()
        try:
            user_repo.add(NewUser(email="same@example.com", password_hash=str(n)))
        except EmailAlreadyRegistered:
            return False
        return True

    with ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(add, range(8)))
    assert outcomes.count(True) == 1


def test_add_assigns_ids_and_get_returns_the_item(repo: ItemRepository) -> None:
    first = repo.add(new("a"))
    second = repo.add(new("b", 250, "bee"))
    assert second == Item(
        id=second.id, name="b", price_cents=250, owner_id=OWNER, description="bee"
    )
    assert first.id != second.id
    assert repo.get(first.id) == first
    assert repo.get(second.id) == second


def names(repo: ItemRepository, offset: int = 0, limit: int = 10) -> list[str]:
    return [item.name for item in repo.list_page(offset, limit).items]


def test_missing_entries(repo: ItemRepository) -> None:
    assert repo.get(42) is None
    assert repo.delete(42, OWNER) is False
    assert repo.update(42, OWNER, ItemChanges(name="x")) is None
    assert repo.list_page(0, 10).total == 0


def test_add_refuses_a_taken_name(repo: ItemRepository) -> None:
    repo.add(new("a", 100))
    with pytest.raises(ItemAlreadyExists):
        repo.add(new("a", 200))
    assert [item.price_cents for item in repo.list_page(0, 10).items] == [100]
    # The refused add leaves the repository usable.
    assert repo.add(new("b")).name == "b"


def test_list_pages_in_id_order(repo: ItemRepository) -> None:
    for name in "abcde":
        repo.add(new(name))
    assert names(repo) == list("abcde")
    assert names(repo, 1, 2) == ["b", "c"]
    assert names(repo, 5) == []
    assert repo.list_page(2_147_483_647, 100).items == []
    assert {repo.list_page(offset, 2).total for offset in (0, 4, 9)} == {5}


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        (ItemChanges(), ("a", 100, "ay")),
        (ItemChanges(name="z"), ("z", 100, "ay")),
        (ItemChanges(price_cents=999_999_999_999, description=None), ("a", 999_999_999_999, None)),
        (ItemChanges(name="a", price_cents=0, description="new"), ("a", 0, "new")),
    ],
)
def test_update_changes_the_fields_that_are_set(
    repo: ItemRepository, changes: ItemChanges, expected: tuple[str, int, str | None]
) -> None:
    item = repo.add(new("a", 100, "ay"))
    updated = repo.update(item.id, OWNER, changes)
    assert updated is not None
    assert (updated.name, updated.price_cents, updated.description) == expected
    assert (updated.id, updated.owner_id) == (item.id, OWNER)
    assert repo.get(item.id) == updated


def test_only_the_owner_updates_or_deletes(repo: ItemRepository) -> None:
    item = repo.add(new("a"))
    taken = repo.add(new("b"))
    assert repo.update(item.id, OTHER, ItemChanges(name="x")) is None
    assert repo.update(item.id, OTHER, ItemChanges()) is None
    assert repo.delete(item.id, OTHER) is False
    assert repo.get(item.id) == item
    with pytest.raises(ItemAlreadyExists):
        repo.update(item.id, OWNER, ItemChanges(name=taken.name))
    assert repo.get(item.id) == item


def test_delete_removes_and_ids_are_not_reused(repo: ItemRepository) -> None:
    first = repo.add(new("a"))
    last = repo.add(new("b"))
    assert repo.delete(last.id, OWNER) is True
    assert repo.get(last.id) is None
    assert repo.delete(last.id, OWNER) is False
    assert repo.list_page(0, 10).items == [first]
    assert repo.add(new("c")).id > last.id


def test_deleting_a_user_deletes_their_items(database: Database) -> None:
    users = SqlUserRepository(database.sessions)
    owner = users.add(NewUser(email="owner@example.com", password_hash="h"))
    items = SqlItemRepository(database.sessions)
    items.add(NewItem(name="a", price_cents=1, owner_id=owner.id))
    with database.engine.begin() as connection:
        connection.exec_driver_sql(f"DELETE FROM users WHERE id = {owner.id}")
    assert items.list_page(0, 10).total == 0


@pytest.mark.usefixtures("owners")
@pytest.mark.parametrize("user_repo", ["sql"], indirect=True)
def test_every_sql_call_gives_its_connection_back(database: Database) -> None:
    # A request that kept a connection past its use case (say, until a dependency's
    # teardown) could hold it while waiting for a worker thread that other requests,
    # waiting for connections, occupy: under load nothing moves until the pool times out.
    pool = database.engine.pool
    assert isinstance(pool, QueuePool)
    repo = SqlItemRepository(database.sessions, database.write_lock)
    calls: list[Callable[[], object]] = [
        lambda: repo.add(new("a")),
        lambda: repo.get(1),
        lambda: repo.get(99),
        lambda: repo.list_page(0, 10),
        lambda: repo.update(1, OWNER, ItemChanges()),
        lambda: repo.update(1, OWNER, ItemChanges(price_cents=5)),
        lambda: repo.update(1, OTHER, ItemChanges(price_cents=5)),
        lambda: repo.delete(1, OWNER),
        lambda: repo.delete(1, OWNER),
        lambda: SqlUserRepository(database.sessions).get_by_email("owner@example.com"),
        lambda: SqlUserRepository(database.sessions).get(1),
    ]
    for call in calls:
        call()
        assert pool.checkedout() == 0
    repo.add(new("b"))
    repo.add(new("c"))
    with pytest.raises(ItemAlreadyExists):
        repo.add(new("b"))
    with pytest.raises(ItemAlreadyExists):
        repo.update(3, OWNER, ItemChanges(name="b"))
    with pytest.raises(EmailAlreadyRegistered):
        SqlUserRepository(database.sessions).add(
            NewUser(email="owner@example.com", password_hash="")
        )
    assert pool.checkedout() == 0


@pytest.fixture
def tiny_switch_interval() -> Iterator[None]:
    # Threads switch after almost every bytecode, so a race shows at once.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.usefixtures("tiny_switch_interval", "owners")
def test_concurrent_adds_of_one_name_store_it_once(make_repo: RepositoryFactory) -> None:
    start = threading.Barrier(8)

    def add(n: int) -> bool:
        repo = make_repo()
        start.wait()
        try:
            repo.add(new("same", n))
        except ItemAlreadyExists:
            return False
        return True

    with ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(add, range(8)))
    assert outcomes.count(True) == 1
    assert names(make_repo()) == ["same"]


@pytest.mark.usefixtures("tiny_switch_interval", "owners")
def test_concurrent_adds_of_distinct_names_all_land(make_repo: RepositoryFactory) -> None:
    def add(n: int) -> int:
        return make_repo().add(new(f"item {n}")).id

    with ThreadPoolExecutor(max_workers=8) as pool:
        ids = list(pool.map(add, range(40)))
    assert len(set(ids)) == 40
    assert sorted(item.id for item in make_repo().list_page(0, 100).items) == sorted(ids)


@pytest.mark.usefixtures("tiny_switch_interval", "owners")
def test_concurrent_deletes_of_one_item_remove_it_once(make_repo: RepositoryFactory) -> None:
    item_id = make_repo().add(new("doomed")).id
    start = threading.Barrier(8)

    def delete(_: int) -> bool:
        repo = make_repo()
        start.wait()
        return repo.delete(item_id, OWNER)

    with ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(delete, range(8)))
    assert outcomes.count(True) == 1
    assert make_repo().get(item_id) is None
