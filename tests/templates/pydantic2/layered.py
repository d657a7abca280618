"""Runs in a generated layered project on pydantic 2: the request and response schemas validate."""

from pydantic import ValidationError

from app.config import Settings
from app.schemas import Health, ItemCreate, ItemRead

body = ItemCreate(name="widget", price=2.5)
assert (body.name, body.description, body.price) == ("widget", None, 2.5), body
for bad in ({"price": 1.0}, {"name": "", "price": 1.0}, {"name": "w", "price": -1}, {"name": "w", "price": "cheap"}):
    try:
        ItemCreate(**bad)
    except ValidationError:
        pass
    else:
        raise AssertionError(f"ItemCreate accepted {bad}")
read = ItemRead(id=1, name="widget", price=2.5)
assert read.description is None, read
try:
    ItemRead(name="widget", price=2.5)
except ValidationError:
    pass
else:
    raise AssertionError("ItemRead accepted a missing id")
assert Health(status="ok").status == "ok"
assert Settings.from_env({}).database_url == "sqlite:///./app.db"
print("ItemCreate, ItemRead and Health validate")
