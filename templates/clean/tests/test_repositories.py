"""Both ItemRepository implementations keep the same promises, under concurrency too."""

import sys
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor

import pytest
from sqlalchemy.pool import QueuePool

from app.domain.entities import Item, NewItem
from app.domain.errors import ItemAlreadyExists
from app.domain.ports import ItemRepository
from app.infrastructure.database import Database
from app.infrastructure.memory_item_repository import InMemoryItemRepository
from app.infrastructure.sql_item_repository import SqlItemRepository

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
def make_repo(request: pytest.FixtureRequest) -> RepositoryFactory:
    if request.param == "memory":
        shared = InMemoryItemRepository()
        return lambda: shared
    database: Database = request.getfixturevalue("database")
    return lambda: SqlItemRepository(database.sessions, database.write_lock)


@pytest.fixture
def repo(make_repo: RepositoryFactory) -> ItemRepository:
    return make_repo()


def new(name: str, price_cents: int = 100, description: str | None = None) -> NewItem:
    return NewItem(name=name, price_cents=price_cents, description=description)


def test_add_assigns_ids_and_get_returns_the_item(repo: ItemRepository) -> None:
    first = repo.add(new("a"))
    second = repo.add(new("b", 250, "bee"))
    assert second == Item(id=second.id, name="b", price_cents=250, description="bee")
    assert first.id != second.id
    assert repo.get(first.id) == first
    assert repo.get(second.id) == second


def test_missing_entries(repo: ItemRepository) -> None:
    assert repo.get(42) is None
    assert repo.delete(42) is False
    assert repo.list_page(0, 10) == []


def test_add_refuses_a_taken_name(repo: ItemRepository) -> None:
    repo.add(new("a", 100))
    with pytest.raises(ItemAlreadyExists):
        repo.add(new("a", 200))
    assert [item.price_cents for item in repo.list_page(0, 10)] == [100]
    # The refused add leaves the repository usable.
    assert repo.add(new("b")).name == "b"


def test_list_pages_in_id_order(repo: ItemRepository) -> None:
    for name in "abcde":
        repo.add(new(name))
    assert [item.name for item in repo.list_page(0, 10)] == list("abcde")
    assert [item.name for item in repo.list_page(1, 2)] == ["b", "c"]
    assert repo.list_page(5, 10) == []
    assert repo.list_page(2_147_483_647, 100) == []


def test_delete_removes_and_ids_are_not_reused(repo: ItemRepository) -> None:
    first = repo.add(new("a"))
    last = repo.add(new("b"))
    assert repo.delete(last.id) is True
    assert repo.get(last.id) is None
    assert repo.delete(last.id) is False
    assert repo.list_page(0, 10) == [first]
    assert repo.add(new("c")).id > last.id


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
        lambda: repo.delete(1),
        lambda: repo.delete(1),
    ]
    for call in calls:
        call()
        assert pool.checkedout() == 0
    repo.add(new("b"))
    with pytest.raises(ItemAlreadyExists):
        repo.add(new("b"))
    assert pool.checkedout() == 0


@pytest.fixture
def tiny_switch_interval() -> Iterator[None]:
    # Threads switch after almost every bytecode, so a race shows at once.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.usefixtures("tiny_switch_interval")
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
    assert [item.name for item in make_repo().list_page(0, 100)] == ["same"]


@pytest.mark.usefixtures("tiny_switch_interval")
def test_concurrent_adds_of_distinct_names_all_land(make_repo: RepositoryFactory) -> None:
    def add(n: int) -> int:
        return make_repo().add(new(f"item {n}")).id

    with ThreadPoolExecutor(max_workers=8) as pool:
        ids = list(pool.map(add, range(40)))
    assert len(set(ids)) == 40
    assert sorted(item.id for item in make_repo().list_page(0, 100)) == sorted(ids)


@pytest.mark.usefixtures("tiny_switch_interval")
def test_concurrent_deletes_of_one_item_remove_it_once(make_repo: RepositoryFactory) -> None:
    item_id = make_repo().add(new("doomed")).id
    start = threading.Barrier(8)

    def delete(_: int) -> bool:
        repo = make_repo()
        start.wait()
        return repo.delete(item_id)

    with ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(delete, range(8)))
    assert outcomes.count(True) == 1
    assert make_repo().get(item_id) is None
