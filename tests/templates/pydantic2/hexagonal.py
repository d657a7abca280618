"""Runs in a generated hexagonal project on pydantic 2: schemas validate, the core works on the memory adapter."""

from pydantic import ValidationError

from app.adapters.inbound.http.schemas import ItemCreate, ItemRead
from app.adapters.outbound.memory.repository import InMemoryItemRepository
from app.config import Settings
from app.core.model import ItemAlreadyExists, ItemNotFound
from app.core.services import ItemService

body = ItemCreate(name="widget", price=2.5)
assert (body.name, body.description, body.price) == ("widget", None, 2.5), body
for bad in ({"price": 1.0}, {"name": "", "price": 1.0}, {"name": "w", "price": -1}, {"name": "w", "price": "cheap"}):
    try:
        ItemCreate(**bad)
    except ValidationError:
        pass
    else:
        raise AssertionError(f"ItemCreate accepted {bad}")

service = ItemService(InMemoryItemRepository())
item = service.create(name=body.name, price=body.price, description=body.description)
read = ItemRead.from_domain(service.get(item.id))
assert (read.id, read.name, read.description, read.price) == (item.id, "widget", None, 2.5), read
for call in (lambda: service.create(name="widget", price=1.0), lambda: service.delete(999)):
    try:
        call()
    except (ItemAlreadyExists, ItemNotFound):
        pass
    else:
        raise AssertionError("the service accepted a taken name or a missing id")
assert Settings.from_env({}).storage == "sql"
print("schemas validate and map domain items; the core runs on the memory adapter")
