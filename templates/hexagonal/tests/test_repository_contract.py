"""The ItemRepository port's contract: every outbound adapter must pass it."""

import pytest

from app.adapters.outbound.memory.repository import InMemoryItemRepository
from app.adapters.outbound.sql.database import Database
from app.adapters.outbound.sql.repository import SqlItemRepository
from app.core.model import Item, ItemAlreadyExists


@pytest.fixture(params=["memory", "sql"])
def repo(request):
    if request.param == "memory":
        yield InMemoryItemRepository()
        return
    database = Database("sqlite://")
    session = database.session()
    yield SqlItemRepository(session)
    session.close()
    database.engine.dispose()


def test_add_assigns_ids_and_get_returns_a_copy(repo):
    first = repo.add(Item(name="a", price=1.0))
    second = repo.add(Item(name="b", price=2.0, description="bee"))
    assert first.id != second.id
    assert repo.get(second.id) == second
    assert repo.get_by_name("a") == first
    fetched = repo.get(first.id)
    fetched.name = "changed"
    assert repo.get(first.id).name == "a"


def test_missing_entries_are_none(repo):
    assert repo.get(42) is None
    assert repo.get_by_name("nothing") is None
    assert repo.delete(42) is False


def test_add_refuses_a_taken_name(repo):
    repo.add(Item(name="a", price=1.0))
    with pytest.raises(ItemAlreadyExists):
        repo.add(Item(name="a", price=2.0))
    assert [item.price for item in repo.list()] == [1.0]


def test_list_pages_in_id_order(repo):
    for name in "abcde":
        repo.add(Item(name=name, price=1.0))
    assert [item.name for item in repo.list()] == list("abcde")
    assert [item.name for item in repo.list(offset=1, limit=2)] == ["b", "c"]
    assert repo.list(offset=5) == []


def test_delete(repo):
    item = repo.add(Item(name="a", price=1.0))
    assert repo.delete(item.id) is True
    assert repo.get(item.id) is None
    assert repo.list() == []
