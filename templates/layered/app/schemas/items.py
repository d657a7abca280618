from decimal import Decimal
from typing import Annotated

from pydantic import AfterValidator, BaseModel, ConfigDict, Field, field_validator
from pydantic.json_schema import SkipJsonSchema

# Ids are 32-bit integers on PostgreSQL; no larger one can exist.
MAX_ID = 2**31 - 1
NO_NUL = r"^[^\x00]*$"


def _whole_cents(price: Decimal) -> Decimal:
    # Some pydantic releases let an amount like 1e-999999999 through the decimal-place limit.
    # Read the digits themselves: arithmetic would round such a number to zero.
    _, digits, exponent = price.as_tuple()
    below_cents = -2 - exponent if isinstance(exponent, int) else 0
    if below_cents > 0 and any(digits[-below_cents:]):
        raise ValueError("Price must be a whole number of cents")
    return price


Price = Annotated[
    Decimal,
    Field(ge=0, max_digits=12, decimal_places=2, allow_inf_nan=False),
    AfterValidator(_whole_cents),
]
# Kept exactly as sent: no trimming, so the name read back is the name written.
Name = Annotated[str, Field(min_length=1, max_length=100, pattern=NO_NUL)]
Description = Annotated[str, Field(max_length=1000, pattern=NO_NUL)]


def to_cents(price: Decimal) -> int:
    return int(price.scaleb(2))


class ItemCreate(BaseModel):
    model_config = ConfigDict(extra="forbid")

    name: Name
    description: Description | None = None
    price: Price

    @property
    def price_cents(self) -> int:
        return to_cents(self.price)


class ItemUpdate(BaseModel):
    """A partial update: the fields sent change, the others stay. `description: null` clears
    the description; a name and a price may be left out, but not set to null."""

    model_config = ConfigDict(extra="forbid")

    # SkipJsonSchema: None is only the "not sent" default, so the schema does not offer null.
    name: Name | SkipJsonSchema[None] = None
    description: Description | None = None
    price: Price | SkipJsonSchema[None] = None

    @field_validator("name", "price", mode="before")
    @classmethod
    def _not_null(cls, value: object) -> object:
        if value is None:
            raise ValueError("may be left out, but not null")
        return value


class ItemRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    id: int
    name: str
    description: str | None
    price: Decimal
    owner_id: int


class ItemPage(BaseModel):
    """One page of the item list, ordered by id; total counts every item."""

    items: list[ItemRead]
    total: int
    offset: int
    limit: int
