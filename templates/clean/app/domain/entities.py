"""Business objects: plain Python, no framework, no database.

A price is a whole number of cents, so amounts are exact: no binary fractions, no
rounding, and the same value on every database.
"""

from dataclasses import dataclass, fields
from decimal import Decimal
from enum import Enum

from app.domain.money import from_cents


class Unset(Enum):
    """The value of a field a partial update leaves alone (None may be a value of its own)."""

    UNSET = "UNSET"


UNSET = Unset.UNSET


def _check_name(name: str) -> None:
    if not name:
        raise ValueError("an item needs a name")


def _check_price(price_cents: int) -> None:
    if price_cents < 0:
        raise ValueError("a price cannot be negative")


@dataclass(frozen=True, slots=True)
class NewItem:
    """An item as it is asked for, before storage gives it an id."""

    name: str
    price_cents: int
    owner_id: int
    description: str | None = None

    def __post_init__(self) -> None:
        _check_name(self.name)
        _check_price(self.price_cents)


@dataclass(frozen=True, slots=True)
class Item:
    id: int
    name: str
    price_cents: int
    owner_id: int
    description: str | None = None

    @property
    def price(self) -> Decimal:
        return from_cents(self.price_cents)


@dataclass(frozen=True, slots=True)
class ItemChanges:
    """A partial update of an item: the fields left UNSET keep their value."""

    name: str | Unset = UNSET
    price_cents: int | Unset = UNSET
    description: str | Unset | None = UNSET

    def __post_init__(self) -> None:
        if not isinstance(self.name, Unset):
            _check_name(self.name)
        if not isinstance(self.price_cents, Unset):
            _check_price(self.price_cents)

    def as_dict(self) -> dict[str, object]:
        """The fields to change, by name: the same names as Item's."""
        return {
            field.name: getattr(self, field.name)
            for field in fields(self)
            if getattr(self, field.name) is not UNSET
        }


@dataclass(frozen=True, slots=True)
class Page:
    """One page of items in id order, and how many items there are in all."""

    items: list[Item]
    total: int


@dataclass(frozen=True, slots=True)
class NewUser:
    """A user as signing up makes one: the email lower-cased, the password only as a hash."""

    email: str
    password_hash: str


@dataclass(frozen=True, slots=True)
class User:
    id: int
    email: str
    password_hash: str
