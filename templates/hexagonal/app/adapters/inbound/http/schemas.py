"""Request and response bodies of the HTTP adapter, mapped to and from the domain by hand."""

from decimal import Decimal
from typing import Annotated, Literal, Self

from pydantic import BaseModel, Field, StringConstraints

from app.core.model import Item, NewItem

# PostgreSQL cannot store NUL in text, so no text field accepts it.
NO_NUL = r"^[^\x00]*$"

Name = Annotated[str, StringConstraints(min_length=1, max_length=100, pattern=NO_NUL)]
Description = Annotated[str, StringConstraints(max_length=1000, pattern=NO_NUL)]
# At most 9 999 999 999.99: ten digits before the point, two after, never negative.
Price = Annotated[Decimal, Field(ge=0, max_digits=12, decimal_places=2, allow_inf_nan=False)]


class ItemCreate(BaseModel):
    name: Name
    description: Description | None = None
    price: Price

    def to_domain(self) -> NewItem:
        # Exact: the price has at most two decimal places.
        cents = int(self.price.scaleb(2))
        return NewItem(name=self.name, price_cents=cents, description=self.description)


class ItemRead(BaseModel):
    id: int
    name: str
    description: str | None
    # Sent as a string such as "12.50", so no client rounds it through a float.
    price: Decimal

    @classmethod
    def from_domain(cls, item: Item) -> Self:
        return cls(
            id=item.id,
            name=item.name,
            description=item.description,
            price=Decimal(item.price_cents).scaleb(-2),
        )


class Health(BaseModel):
    status: Literal["ok"] = "ok"


class ErrorDetail(BaseModel):
    detail: str
