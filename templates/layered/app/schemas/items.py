from decimal import Decimal
from typing import Annotated

from pydantic import AfterValidator, BaseModel, ConfigDict, Field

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


class ItemCreate(BaseModel):
    model_config = ConfigDict(extra="forbid")

    # Kept exactly as sent: no trimming, so the name read back is the name written.
    name: Annotated[str, Field(min_length=1, max_length=100, pattern=NO_NUL)]
    description: Annotated[str, Field(max_length=1000, pattern=NO_NUL)] | None = None
    price: Price

    @property
    def price_cents(self) -> int:
        return int(self.price.scaleb(2))


class ItemRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    id: int
    name: str
    description: str | None
    price: Decimal
