"""The domain model and its errors. Plain Python: no framework, no database.

Money is an integer number of cents: exact, and the same in every adapter.
"""

from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class NewItem:
    """An item as the caller describes it, before storage gives it an id."""

    name: str
    price_cents: int
    description: str | None = None


@dataclass(frozen=True, slots=True)
class Item:
    id: int
    name: str
    price_cents: int
    description: str | None = None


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
        super().__init__("An item with this name already exists")
        self.name = name
