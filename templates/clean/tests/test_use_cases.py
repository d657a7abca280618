"""The use cases on the in-memory repositories: the rules, without HTTP or SQL."""

from datetime import timedelta

import pytest

from app.application.auth import AuthService
from app.application.items import ItemService
from app.application.users import UserService
from app.domain.entities import UNSET, ItemChanges, NewItem
from app.domain.errors import (
    EmailAlreadyRegistered,
    InvalidCredentials,
    InvalidToken,
    ItemAlreadyExists,
    ItemNotFound,
    NotAuthenticated,
)
from app.infrastructure.jwt_tokens import JwtTokenService
from app.infrastructure.memory_item_repository import InMemoryItemRepository
from app.infrastructure.memory_user_repository import InMemoryUserRepository
from tests.conftest import TEST_HASHER, TEST_SECRET_KEY

OWNER, OTHER = 1, 2


@pytest.fixture
def service() -> ItemService:
    return ItemService(InMemoryItemRepository())


def test_create_get_list_update_delete(service: ItemService) -> None:
    item = service.create("widget", 250, OWNER, "a part")
    assert service.get(item.id) == item
    assert str(item.price) == "2.50"
    assert service.list_page().items == [item]
    updated = service.update(item.id, OWNER, ItemChanges(description=None, price_cents=1))
    assert (updated.name, updated.price_cents, updated.description) == ("widget", 1, None)
    service.delete(item.id, OWNER)
    assert service.list_page().total == 0


def test_errors(service: ItemService) -> None:
    item = service.create("widget", 250, OWNER)
    service.create("gadget", 250, OWNER)
    with pytest.raises(ItemAlreadyExists, match="widget"):
        service.create("widget", 1, OWNER)
    with pytest.raises(ItemAlreadyExists, match="gadget"):
        service.update(item.id, OWNER, ItemChanges(name="gadget"))
    with pytest.raises(ItemNotFound, match="Item 7 not found"):
        service.get(7)
    # Another owner's item is a missing one.
    for call in (
        lambda: service.update(item.id, OTHER, ItemChanges()),
        lambda: service.delete(item.id, OTHER),
        lambda: service.delete(7, OWNER),
    ):
        with pytest.raises(ItemNotFound):
            call()
    assert service.get(item.id) == item


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: NewItem(name="", price_cents=1, owner_id=OWNER), "needs a name"),
        (lambda: NewItem(name="x", price_cents=-1, owner_id=OWNER), "cannot be negative"),
        (lambda: ItemChanges(name=""), "needs a name"),
        (lambda: ItemChanges(price_cents=-1), "cannot be negative"),
    ],
)
def test_items_check_their_own_rules(make: object, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        make()  # type: ignore[operator]


def test_changes_name_only_the_fields_that_are_set() -> None:
    assert ItemChanges().as_dict() == {}
    assert ItemChanges(description=None, name=UNSET).as_dict() == {"description": None}


@pytest.fixture
def users() -> InMemoryUserRepository:
    return InMemoryUserRepository()


@pytest.fixture
def auth(users: InMemoryUserRepository) -> AuthService:
    tokens = JwtTokenService(TEST_SECRET_KEY, timedelta(minutes=5))
    return AuthService(users, TEST_HASHER, tokens, TEST_HASHER.hash("nobody's"))


def test_sign_up_then_log_in_with_any_case(
    users: InMemoryUserRepository, auth: AuthService
) -> None:
    user = UserService(users, TEST_HASHER).sign_up("Ada@Example.com", "correct-horse")
    assert user.email == "ada@example.com"
    assert user.password_hash != "correct-horse"
    with pytest.raises(EmailAlreadyRegistered):
        UserService(users, TEST_HASHER).sign_up("ADA@example.com", "other-password")
    token = auth.log_in("ada@EXAMPLE.com", "correct-horse")
    assert auth.current_user(token) == user


def test_failed_logins_and_tokens(users: InMemoryUserRepository, auth: AuthService) -> None:
    UserService(users, TEST_HASHER).sign_up("ada@example.com", "correct-horse")
    for email, password in [("ada@example.com", "wrong"), ("eve@example.com", "correct-horse")]:
        with pytest.raises(InvalidCredentials):
            auth.log_in(email, password)
    with pytest.raises(NotAuthenticated):
        auth.current_user(None)
    with pytest.raises(InvalidToken):
        auth.current_user("")
    # A valid token of a user who does not exist.
    stranger = JwtTokenService(TEST_SECRET_KEY, timedelta(minutes=5)).issue(99)
    with pytest.raises(InvalidToken):
        auth.current_user(stranger)
