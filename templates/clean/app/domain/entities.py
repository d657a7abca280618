"""Business objects: plain Python, no framework, no database.

A price is a whole number of cents, so amounts are exact: no binary fractions, no
rounding, and the same value on every database.
"""

from dataclasses import dataclass
from decimal import Decimal

from app.domain.money import from_cents


@dataclass(frozen=True, slots=True)
class NewItem:
    """An item as it is asked for, before storage gives it an id."""

    name: str
    price_cents: int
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
    description: str | None = None

    @property
    def price(self) -> Decimal:
        return from_cents(self.price_cents)
