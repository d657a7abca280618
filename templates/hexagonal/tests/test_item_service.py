"""The use cases on the memory adapters: no framework, no database."""

import pytest

from app.adapters.outbound.memory.repository import InMemoryItemRepository, InMemoryUserRepository
from app.adapters.outbound.security.tokens import JwtTokenService
from app.core.model import (
    EmailAlreadyRegistered,
    InvalidCredentials,
    InvalidToken,
    ItemAlreadyExists,
    ItemChanges,
    ItemNotFound,
    NewItem,
)
from app.core.services import AuthService, ItemService
from tests.conftest import CHEAP_HASHER, PASSWORD, SECRET_KEY

OWNER = 1
WIDGET = NewItem(name="widget", price_cents=250, owner_id=OWNER)


@pytest.fixture
def service() -> ItemService:
    return ItemService(InMemoryItemRepository())


def test_create_then_get_and_list(service: ItemService) -> None:
    item = service.create(WIDGET)
    assert (item.name, item.price_cents, item.description, item.owner_id) == (
        "widget",
        250,
        None,
        OWNER,
    )
    assert service.get(item.id) == item
    page = service.list_items(offset=0, limit=10)
    assert (page.items, page.total) == ([item], 1)


def test_create_refuses_a_taken_name(service: ItemService) -> None:
    service.create(WIDGET)
    with pytest.raises(ItemAlreadyExists):
        service.create(NewItem(name="widget", price_cents=900, owner_id=2))
    assert service.list_items(offset=0, limit=10).total == 1


def test_missing_item_raises_not_found(service: ItemService) -> None:
    with pytest.raises(ItemNotFound, match="Item 1 not found"):
        service.get(1)
    with pytest.raises(ItemNotFound):
        service.update(1, OWNER, ItemChanges(name="x"))
    with pytest.raises(ItemNotFound):
        service.delete(1, OWNER)


def test_only_the_owner_updates_or_deletes(service: ItemService) -> None:
    item = service.create(WIDGET)
    with pytest.raises(ItemNotFound):
        service.update(item.id, OWNER + 1, ItemChanges(price_cents=1))
    with pytest.raises(ItemNotFound):
        service.delete(item.id, OWNER + 1)
    assert service.get(item.id) == item
    changed = service.update(item.id, OWNER, ItemChanges(price_cents=1, description=None))
    assert (changed.name, changed.price_cents) == ("widget", 1)
    service.delete(item.id, OWNER)
    with pytest.raises(ItemNotFound):
        service.get(item.id)


@pytest.fixture
def auth() -> AuthService:
    return AuthService(
        InMemoryUserRepository(), CHEAP_HASHER, JwtTokenService(SECRET_KEY, lifetime_minutes=5)
    )


def test_sign_up_log_in_and_the_tokens_user(auth: AuthService) -> None:
    user = auth.sign_up("Ada@Example.com", PASSWORD)
    assert user.email == "ada@example.com"
    assert user.password_hash != PASSWORD
    assert auth.current_user(auth.log_in("ADA@example.COM", PASSWORD)) == user
    with pytest.raises(EmailAlreadyRegistered):
        auth.sign_up("ada@EXAMPLE.com", "another-password")


@pytest.mark.parametrize(
    ("email", "password"), [("ada@example.com", "wrong-password"), ("eve@example.com", PASSWORD)]
)
def test_log_in_refuses_a_wrong_password_and_an_unknown_email_alike(
    auth: AuthService, email: str, password: str
) -> None:
    auth.sign_up("ada@example.com", PASSWORD)
    with pytest.raises(InvalidCredentials, match="Incorrect email or password"):
        auth.log_in(email, password)


def test_a_token_for_a_user_that_does_not_exist_is_invalid(auth: AuthService) -> None:
    token = JwtTokenService(SECRET_KEY, lifetime_minutes=5).create(42)
    with pytest.raises(InvalidToken):
        auth.current_user(token)
