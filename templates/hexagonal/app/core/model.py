"""The domain model and its errors. Plain Python: no framework, no database."""

from dataclasses import dataclass
from typing import Optional


@dataclass
class Item:
    name: str
    price: float
    description: Optional[str] = None
    id: Optional[int] = None


class DomainError(Exception):
    """Base class of every error the core raises."""


class NotFoundError(DomainError):
    """The requested object does not exist."""


class ConflictError(DomainError):
    """The change clashes with an existing object."""


class ItemNotFound(NotFoundError):
    def __init__(self, item_id: int) -> None:
        super().__init__(f"Item {item_id} not found")
        self.item_id = item_id


class ItemAlreadyExists(ConflictError):
    def __init__(self, name: str) -> None:
        super().__init__(f"An item named {name!r} already exists")
        self.name = name
