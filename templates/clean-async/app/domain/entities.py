"""Business objects: plain Python, no framework, no database.

Money is an integer number of cents, so amounts are exact and compare and add without
rounding.
"""

from dataclasses import dataclass
from enum import Enum


@dataclass(frozen=True, slots=True)
class NewUser:
    """A user as signed up, before storage gives it an id. Only the password's hash is kept."""

    email: str
    password_hash: str

    def __post_init__(self) -> None:
        if self.email != self.email.lower():
            raise ValueError("an email is stored lower-cased")


@dataclass(frozen=True, slots=True)
class User:
    id: int
    email: str
    password_hash: str


@dataclass(frozen=True, slots=True)
class NewItem:
    """An item as it is asked for, before storage gives it an id."""

    name: str
    price_cents: int
    owner_id: int
    description: str | None = None

    def __post_init__(self) -> None:
        if not self.name:
            raise ValueError("an item needs a name")
        if self.price_cents < 0:
            raise ValueError("a price cannot be negative")


@dataclass(frozen=True, slots=True)
class Item:
    id: int
    name: str
    price_cents: int
    owner_id: int
    description: str | None = None


class Unchanged(Enum):
    """The value of a field that a partial update leaves as it is."""

    UNCHANGED = "unchanged"


UNCHANGED = Unchanged.UNCHANGED


@dataclass(frozen=True, slots=True)
class ItemChanges:
    """The fields a partial update sets. A description may be set to None, which clears it,
    so "leave it" has a value of its own: UNCHANGED."""

    name: str | Unchanged = UNCHANGED
    price_cents: int | Unchanged = UNCHANGED
    description: str | Unchanged | None = UNCHANGED

    def __post_init__(self) -> None:
        if self.name == "":
            raise ValueError("an item needs a name")
        if not isinstance(self.price_cents, Unchanged) and self.price_cents < 0:
            raise ValueError("a price cannot be negative")

    def is_empty(self) -> bool:
        return all(value is UNCHANGED for value in (self.name, self.price_cents, self.description))


@dataclass(frozen=True, slots=True)
class ItemPage:
    """One page of items in id order, and how many items there are in all."""

    items: list[Item]
    total: int
