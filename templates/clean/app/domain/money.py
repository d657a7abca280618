"""Amounts of money as whole cents: exact, and the same on every database."""

from decimal import Decimal


def to_cents(amount: Decimal) -> int:
    """Cents in an amount of at most two decimal places; anything finer is refused."""
    cents = amount.scaleb(2)
    if cents != cents.to_integral_value():
        raise ValueError(f"{amount} has more than two decimal places")
    return int(cents)


def from_cents(cents: int) -> Decimal:
    """The amount as a decimal with exactly two places: 1250 is 12.50."""
    return Decimal(cents).scaleb(-2)
