"""Runs in a generated clean project on pydantic 2: schemas validate, use cases work on the in-memory repository."""

from pydantic import ValidationError

from app.api.schemas import ItemCreate, ItemRead
from app.application import items as use_cases
from app.core.settings import Settings
from app.domain.errors import ItemAlreadyExists, ItemNotFound
from app.infrastructure.memory_item_repository import InMemoryItemRepository

body = ItemCreate(name="widget", price=2.5)
assert (body.name, body.description, body.price) == ("widget", None, 2.5), body
for bad in ({"price": 1.0}, {"name": "", "price": 1.0}, {"name": "w", "price": -1}, {"name": "w", "price": "cheap"}):
    try:
        ItemCreate(**bad)
    except ValidationError:
        pass
    else:
        raise AssertionError(f"ItemCreate accepted {bad}")

repo = InMemoryItemRepository()
item = use_cases.create_item(repo, name=body.name, price=body.price, description=body.description)
read = ItemRead.from_entity(use_cases.get_item(repo, item.id))
assert (read.id, read.name, read.description, read.price) == (item.id, "widget", None, 2.5), read
for call in (lambda: use_cases.create_item(repo, name="widget", price=1.0),
             lambda: use_cases.delete_item(repo, 999)):
    try:
        call()
    except (ItemAlreadyExists, ItemNotFound):
        pass
    else:
        raise AssertionError("a use case accepted a taken name or a missing id")
assert Settings.from_env({}).database_url == "sqlite:///./app.db"
print("schemas validate and map entities; use cases run on the in-memory repository")
