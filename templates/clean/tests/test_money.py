"""Prices are exact: decimals in the API, whole cents in the database."""

from decimal import Decimal

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import create_engine, text

from app.domain.money import from_cents, to_cents


@pytest.mark.parametrize(
    ("amount", "cents"),
    [
        ("0", 0),
        ("0.1", 10),
        ("0.01", 1),
        ("12.5", 1250),
        ("1e3", 100_000),
        ("9999999999.99", 999_999_999_999),
    ],
)
def test_cents_round_trip(amount: str, cents: int) -> None:
    assert to_cents(Decimal(amount)) == cents
    assert from_cents(cents) == Decimal(amount)
    assert str(from_cents(cents)) == f"{Decimal(amount):.2f}"


def test_more_than_two_places_are_refused() -> None:
    with pytest.raises(ValueError, match="two decimal places"):
        to_cents(Decimal("0.001"))


@pytest.mark.parametrize(
    ("sent", "shown"),
    [
        (0.1, "0.10"),
        ("0.30", "0.30"),
        (7, "7.00"),
        ("1e2", "100.00"),
        ("9999999999.99", "9999999999.99"),
        ("1.000", "1.00"),
    ],
)
def test_price_is_exact_in_the_api_and_in_the_database(
    client: TestClient, auth: dict[str, str], database_url: str, sent: float | str, shown: str
) -> None:
    created = client.post("/items", json={"name": "thing", "price": sent}, headers=auth)
    assert created.status_code == 201, created.text
    assert created.json()["price"] == shown
    assert client.get(f"/items/{created.json()['id']}").json()["price"] == shown

    engine = create_engine(database_url)
    with engine.connect() as connection:
        stored = connection.execute(text("SELECT price_cents FROM items")).scalar_one()
    engine.dispose()
    assert stored == to_cents(Decimal(shown))
    assert isinstance(stored, int)
