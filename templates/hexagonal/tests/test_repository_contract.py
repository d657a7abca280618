"""The ItemRepository port's contract: every outbound adapter must pass it.

The `storage` fixture gives a factory: each call returns a repository on the same
storage (the SQL adapter opens a session per call, so repositories share nothing else).
"""

import sys
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from app.adapters.outbound.memory.repository import InMemoryItemRepository
from app.adapters.outbound.sql.database import create_database_engine
from app.adapters.outbound.sql.repository import SqlItemRepository
from app.core.model import Item, ItemAlreadyExists, NewItem
from app.core.ports import ItemRepository, StorageUnavailable
from tests.conftest import unreachable_databases

RepositoryFactory = Callable[[], ItemRepository]


@dataclass(frozen=True)
class Storage:
    open: RepositoryFactory
    # Rounds the race test runs. A missing lock in the memory adapter shows within 100 at a
    # tiny switch interval; a database serialises its writers itself, and 10 rounds suffice.
    race_rounds: int


@pytest.fixture(params=["memory", "sql"])
def storage(request: pytest.FixtureRequest, database_url: str) -> Iterator[Storage]:
    if request.param == "memory":
        shared = InMemoryItemRepository()
        yield Storage(open=lambda: shared, race_rounds=100)
        return
    engine = create_database_engine(database_url)
    yield Storage(open=lambda: SqlItemRepository(engine), race_rounds=10)
    engine.dispose()


@pytest.fixture
def repo(storage: Storage) -> ItemRepository:
    return storage.open()


def new(name: str, price_cents: int = 100, description: str | None = None) -> NewItem:
    return NewItem(name=name, price_cents=price_cents, description=description)


def test_add_assigns_growing_ids_and_keeps_every_field(repo: ItemRepository) -> None:
    first = repo.add(new("a"))
    second = repo.add(new("b", 999_999_999_999, "bee"))
    assert second.id > first.id
    assert second == Item(id=second.id, name="b", price_cents=999_999_999_999, description="bee")
    assert repo.get(first.id) == first
    assert repo.get(second.id) == second


def test_another_repository_on_the_same_storage_sees_the_items(storage: Storage) -> None:
    stored = storage.open().add(new("shared"))
    assert storage.open().get(stored.id) == stored


def test_missing_entries(repo: ItemRepository) -> None:
    assert repo.get(42) is None
    assert repo.delete(42) is False
    assert repo.list_items(offset=0, limit=10) == []


def test_add_refuses_a_taken_name_and_keeps_the_first(repo: ItemRepository) -> None:
    first = repo.add(new("a", 100))
    with pytest.raises(ItemAlreadyExists):
        repo.add(new("a", 200))
    assert repo.list_items(offset=0, limit=10) == [first]
    # The refused add leaves the repository usable.
    assert repo.add(new("b")).name == "b"


def test_names_differing_in_case_or_spaces_are_different(repo: ItemRepository) -> None:
    names = ["widget", "Widget", "widget "]
    for name in names:
        repo.add(new(name))
    assert [item.name for item in repo.list_items(offset=0, limit=10)] == names


def test_list_pages_in_id_order(repo: ItemRepository) -> None:
    for name in "abcde":
        repo.add(new(name))
    assert [item.name for item in repo.list_items(offset=0, limit=10)] == list("abcde")
    assert [item.name for item in repo.list_items(offset=1, limit=2)] == ["b", "c"]
    assert repo.list_items(offset=5, limit=10) == []


def test_delete_frees_the_name_but_not_the_id(repo: ItemRepository) -> None:
    item = repo.add(new("a"))
    assert repo.delete(item.id) is True
    assert repo.get(item.id) is None
    assert repo.delete(item.id) is False
    again = repo.add(new("a"))
    assert again.id > item.id


@pytest.fixture
def tiny_switch_interval() -> Iterator[None]:
    """Makes threads switch after almost every bytecode, so races show up at once."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def race(storage: Storage, name: str, threads: int) -> list[str]:
    """Adds one name from `threads` threads released at once; returns their outcomes."""
    start = threading.Barrier(threads)
    outcomes: list[str] = []

    def add(repository: ItemRepository) -> None:
        start.wait()
        try:
            repository.add(new(name))
            outcomes.append("added")
        except ItemAlreadyExists:
            outcomes.append("refused")

    workers = [threading.Thread(target=add, args=(storage.open(),)) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return sorted(outcomes)


@pytest.mark.usefixtures("tiny_switch_interval")
def test_concurrent_adds_of_one_name_let_exactly_one_through(storage: Storage) -> None:
    threads = 8
    names = [f"contested {number}" for number in range(storage.race_rounds)]
    for name in names:
        assert race(storage, name, threads) == ["added"] + ["refused"] * (threads - 1), name
    stored = storage.open().list_items(offset=0, limit=len(names))
    assert [item.name for item in stored] == names


# Every call of the port, with arguments; each must reach the storage.
CALLS: dict[str, Callable[[ItemRepository], Any]] = {
    "add": lambda repository: repository.add(new("a")),
    "get": lambda repository: repository.get(1),
    "list": lambda repository: repository.list_items(offset=0, limit=10),
    "delete": lambda repository: repository.delete(1),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("kind", ["sqlite-missing-directory", "postgresql-refused"])
def test_unreachable_storage_raises_the_ports_error(
    tmp_path: Path, kind: str, call: Callable[[ItemRepository], Any]
) -> None:
    """Not SQLAlchemy's error: the inbound adapters know only the port."""
    engine = create_database_engine(unreachable_databases(tmp_path)[kind])
    try:
        with pytest.raises(StorageUnavailable, match="OperationalError"):
            call(SqlItemRepository(engine))
    finally:
        engine.dispose()
