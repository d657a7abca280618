import pytest

from app.application import items as use_cases
from app.domain.errors import ItemAlreadyExists, ItemNotFound
from app.infrastructure.memory_item_repository import InMemoryItemRepository


@pytest.fixture
def repo():
    return InMemoryItemRepository()


def test_create_then_get(repo):
    item = use_cases.create_item(repo, name="widget", price=2.5)
    assert item.id is not None
    assert use_cases.get_item(repo, item.id) == item


def test_create_refuses_a_taken_name(repo):
    use_cases.create_item(repo, name="widget", price=2.5)
    with pytest.raises(ItemAlreadyExists):
        use_cases.create_item(repo, name="widget", price=9.0)
    assert len(use_cases.list_items(repo)) == 1


def test_get_and_delete_of_a_missing_item_raise_not_found(repo):
    with pytest.raises(ItemNotFound):
        use_cases.get_item(repo, 1)
    with pytest.raises(ItemNotFound):
        use_cases.delete_item(repo, 1)


def test_delete_removes_the_item(repo):
    item = use_cases.create_item(repo, name="widget", price=2.5)
    use_cases.delete_item(repo, item.id)
    assert use_cases.list_items(repo) == []
