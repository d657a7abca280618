"""The domain model and its errors. Plain Python: no framework, no database.

Money is an integer number of cents: exact, and the same in every adapter.
"""

from dataclasses import dataclass
from enum import Enum


class Unset(Enum):
    """Marks a field a partial update leaves as it is (None may be a value to store)."""

    UNSET = "unset"


UNSET = Unset.UNSET


@dataclass(frozen=True, slots=True)
class NewItem:
    """An item as the caller describes it, before storage gives it an id."""

    name: str
    price_cents: int
    owner_id: int
    description: str | None = None


@dataclass(frozen=True, slots=True)
class Item:
    id: int
    name: str
    price_cents: int
    owner_id: int
    description: str | None = None


@dataclass(frozen=True, slots=True)
class ItemChanges:
    """A partial update: every field left UNSET keeps its stored value."""

    name: str | Unset = UNSET
    price_cents: int | Unset = UNSET
    description: str | Unset | None = UNSET


@dataclass(frozen=True, slots=True)
class ItemPage:
    """One page of items in id order, and how many items there are in all."""

    items: list[Item]
    total: int


@dataclass(frozen=True, slots=True)
class NewUser:
    email: str
    password_hash: str


@dataclass(frozen=True, slots=True)
class User:
    id: int
    email: str
    password_hash: str


class DomainError(Exception):
    """Base class of every error the core raises."""


class NotFoundError(DomainError):
    """The requested object does not exist."""


class ConflictError(DomainError):
    """The change clashes with an existing object."""


class AuthenticationError(DomainError):
    """The caller could not be identified."""


class ItemNotFound(NotFoundError):
    def __init__(self, item_id: int) -> None:
        super().__init__(f"Item {item_id} not found")
        self.item_id = item_id


class ItemAlreadyExists(ConflictError):
    def __init__(self, name: str) -> None:
        super().__init__("An item with this name already exists")
        self.name = name


class EmailAlreadyRegistered(ConflictError):
    def __init__(self) -> None:
        super().__init__("Email already registered")


class InvalidCredentials(AuthenticationError):
    """Unknown email or wrong password: one answer for both, so neither is revealed."""

    def __init__(self) -> None:
        super().__init__("Incorrect email or password")


class InvalidToken(AuthenticationError):
    """The access token is malformed, expired, forged, or names no user."""

    def __init__(self) -> None:
        super().__init__("Could not validate credentials")
