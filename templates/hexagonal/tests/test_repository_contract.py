"""The repository ports' contract: every outbound adapter must pass it.

The `storage` fixture gives factories: each call returns a repository on the same
storage (the SQL adapter opens a session per call, so repositories share nothing else).
"""

import dataclasses
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Any

import pytest
from sqlalchemy import Engine

from app.adapters.outbound.memory.repository import InMemoryItemRepository, InMemoryUserRepository
from app.adapters.outbound.sql.database import create_database_engine
from app.adapters.outbound.sql.repository import SqlItemRepository, SqlUserRepository
from app.core.model import (
    EmailAlreadyRegistered,
    Item,
    ItemAlreadyExists,
    ItemChanges,
    NewItem,
    NewUser,
    User,
)
from app.core.ports import ItemRepository, StorageUnavailable, UserRepository
from tests.conftest import unreachable_databases

# The owners of the items the tests store: the first two users of every storage.
OWNER, OTHER = 1, 2


@dataclass(frozen=True)
class Storage:
    open: Callable[[], ItemRepository]
    users: Callable[[], UserRepository]
    # Rounds the race tests run. A missing lock in the memory adapter shows within 100 at a
    # tiny switch interval; a database serialises its writers itself, and 10 rounds suffice.
    race_rounds: int


def with_two_users(storage: Storage) -> Storage:
    for email in ("owner@example.com", "other@example.com"):
        storage.users().add(NewUser(email=email, password_hash="hash"))
    return storage


@pytest.fixture(params=["memory", "sql"])
def storage(request: pytest.FixtureRequest, database_url: str) -> Iterator[Storage]:
    if request.param == "memory":
        items, users = InMemoryItemRepository(), InMemoryUserRepository()
        yield with_two_users(Storage(open=lambda: items, users=lambda: users, race_rounds=100))
        return
    engine = create_database_engine(database_url)
    yield with_two_users(
        Storage(
            open=lambda: SqlItemRepository(engine),
            users=lambda: SqlUserRepository(engine),
            race_rounds=10,
        )
    )
    engine.dispose()


@pytest.fixture
def repo(storage: Storage) -> ItemRepository:
    return storage.open()


def new(
    name: str, price_cents: int = 100, description: str | None = None, owner_id: int = OWNER
) -> NewItem:
    return NewItem(name=name, price_cents=price_cents, owner_id=owner_id, description=description)


def names(repo: ItemRepository) -> list[str]:
    return [item.name for item in repo.list_items(offset=0, limit=100).items]


def test_add_assigns_growing_ids_and_keeps_every_field(repo: ItemRepository) -> None:
    first = repo.add(new("a"))
    second = repo.add(new("b", 999_999_999_999, "bee", owner_id=OTHER))
    assert second.id > first.id
    assert second == Item(
        id=second.id, name="b", price_cents=999_999_999_999, owner_id=OTHER, description="bee"
    )
    assert repo.get(first.id) == first
    assert repo.get(second.id) == second


def test_another_repository_on_the_same_storage_sees_the_items(storage: Storage) -> None:
    stored = storage.open().add(new("shared"))
    assert storage.open().get(stored.id) == stored


def test_missing_entries(repo: ItemRepository) -> None:
    assert repo.get(42) is None
    assert repo.update(42, OWNER, ItemChanges(name="x")) is None
    assert repo.delete(42, OWNER) is False
    page = repo.list_items(offset=0, limit=10)
    assert (page.items, page.total) == ([], 0)


def test_add_refuses_a_taken_name_and_keeps_the_first(repo: ItemRepository) -> None:
    first = repo.add(new("a", 100))
    with pytest.raises(ItemAlreadyExists):
        repo.add(new("a", 200, owner_id=OTHER))
    assert repo.list_items(offset=0, limit=10).items == [first]
    # The refused add leaves the repository usable.
    assert repo.add(new("b")).name == "b"


def test_names_differing_in_case_or_spaces_are_different(repo: ItemRepository) -> None:
    sent = ["widget", "Widget", "widget "]
    for name in sent:
        repo.add(new(name))
    assert names(repo) == sent


def test_list_pages_in_id_order_and_counts_them_all(repo: ItemRepository) -> None:
    for name in "abcde":
        repo.add(new(name))
    assert names(repo) == list("abcde")
    page = repo.list_items(offset=1, limit=2)
    assert ([item.name for item in page.items], page.total) == (["b", "c"], 5)
    assert repo.list_items(offset=5, limit=10).items == []


def test_delete_frees_the_name_but_not_the_id(repo: ItemRepository) -> None:
    item = repo.add(new("a"))
    assert repo.delete(item.id, OWNER) is True
    assert repo.get(item.id) is None
    assert repo.delete(item.id, OWNER) is False
    again = repo.add(new("a"))
    assert again.id > item.id


def test_only_the_owner_updates_or_deletes(repo: ItemRepository) -> None:
    item = repo.add(new("a"))
    assert repo.update(item.id, OTHER, ItemChanges(name="b")) is None
    assert repo.delete(item.id, OTHER) is False
    assert repo.get(item.id) == item


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        (ItemChanges(), new("a", 100, "old")),
        (ItemChanges(name="b"), new("b", 100, "old")),
        (ItemChanges(name="a"), new("a", 100, "old")),
        (ItemChanges(price_cents=999_999_999_999), new("a", 999_999_999_999, "old")),
        (ItemChanges(description=None), new("a", 100, None)),
        (ItemChanges(name="b", price_cents=0, description="new"), new("b", 0, "new")),
    ],
    ids=["nothing", "name", "same-name", "price", "clear-description", "all"],
)
def test_update_changes_only_the_given_fields(
    repo: ItemRepository, changes: ItemChanges, expected: NewItem
) -> None:
    item = repo.add(new("a", 100, "old"))
    updated = repo.update(item.id, OWNER, changes)
    assert updated == Item(id=item.id, **dataclasses.asdict(expected))
    assert repo.get(item.id) == updated


def test_update_refuses_a_taken_name_and_frees_a_changed_one(repo: ItemRepository) -> None:
    a, b = repo.add(new("a")), repo.add(new("b"))
    with pytest.raises(ItemAlreadyExists):
        repo.update(b.id, OWNER, ItemChanges(name="a", price_cents=1))
    assert repo.get(b.id) == b
    repo.update(a.id, OWNER, ItemChanges(name="c"))
    assert repo.add(new("a")).name == "a"


@pytest.fixture
def tiny_switch_interval() -> Iterator[None]:
    """Makes threads switch after almost every bytecode, so races show up at once."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def race(attempts: Sequence[Callable[[], object]], refused: type[Exception]) -> list[str]:
    """Runs the attempts in threads released at once; returns their outcomes."""
    start = threading.Barrier(len(attempts))
    outcomes: list[str] = []

    def run(attempt: Callable[[], object]) -> None:
        start.wait()
        try:
            attempt()
            outcomes.append("added")
        except refused:
            outcomes.append("refused")

    workers = [threading.Thread(target=run, args=(attempt,)) for attempt in attempts]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return sorted(outcomes)


THREADS = 8
WON_ONCE = ["added"] + ["refused"] * (THREADS - 1)


@pytest.mark.usefixtures("tiny_switch_interval")
def test_concurrent_adds_of_one_name_let_exactly_one_through(storage: Storage) -> None:
    names = [f"contested {number}" for number in range(storage.race_rounds)]
    for name in names:
        attempts = [partial(storage.open().add, new(name)) for _ in range(THREADS)]
        assert race(attempts, ItemAlreadyExists) == WON_ONCE, name
    stored = storage.open().list_items(offset=0, limit=len(names)).items
    assert [item.name for item in stored] == names


@pytest.mark.usefixtures("tiny_switch_interval")
def test_concurrent_sign_ups_with_one_email_let_exactly_one_through(storage: Storage) -> None:
    for number in range(storage.race_rounds):
        user = NewUser(email=f"contested{number}@example.com", password_hash="h")
        attempts = [partial(storage.users().add, user) for _ in range(THREADS)]
        assert race(attempts, EmailAlreadyRegistered) == WON_ONCE, user.email


def test_users_are_found_by_id_and_by_email(storage: Storage) -> None:
    users = storage.users()
    ada = users.add(NewUser(email="ada@example.com", password_hash="h"))
    assert ada == User(id=ada.id, email="ada@example.com", password_hash="h")
    assert storage.users().get(ada.id) == ada
    assert storage.users().get_by_email("ada@example.com") == ada
    assert users.get(ada.id + 1) is None
    assert users.get_by_email("eve@example.com") is None


# Every call of the ports, with arguments; each must reach the storage.
CALLS: dict[str, Callable[[Engine], Any]] = {
    "add": lambda engine: SqlItemRepository(engine).add(new("a")),
    "get": lambda engine: SqlItemRepository(engine).get(1),
    "list": lambda engine: SqlItemRepository(engine).list_items(offset=0, limit=10),
    "update": lambda engine: SqlItemRepository(engine).update(1, OWNER, ItemChanges(name="b")),
    "delete": lambda engine: SqlItemRepository(engine).delete(1, OWNER),
    "add-user": lambda engine: SqlUserRepository(engine).add(NewUser("a@example.com", "h")),
    "get-user": lambda engine: SqlUserRepository(engine).get(1),
    "get-user-by-email": lambda engine: SqlUserRepository(engine).get_by_email("a@example.com"),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("kind", ["sqlite-missing-directory", "postgresql-refused"])
def test_unreachable_storage_raises_the_ports_error(
    tmp_path: Path, kind: str, call: Callable[[Engine], Any]
) -> None:
    """Not SQLAlchemy's error: the inbound adapters know only the port."""
    engine = create_database_engine(unreachable_databases(tmp_path)[kind])
    try:
        with pytest.raises(StorageUnavailable, match="OperationalError"):
            call(engine)
    finally:
        engine.dispose()
