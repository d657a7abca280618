"""Request and response bodies."""

from decimal import Decimal
from typing import Annotated, Literal

from pydantic import BaseModel, ConfigDict, Field

# Largest value of a 32-bit signed integer: the range of ids and offsets on every database.
MAX_INT32 = 2_147_483_647

# PostgreSQL cannot store NUL in text, so no database gets one.
_NO_NUL = r"^[^\x00]*$"

Name = Annotated[str, Field(min_length=1, max_length=100, pattern=_NO_NUL)]
Description = Annotated[str, Field(max_length=1000, pattern=_NO_NUL)]
# Up to 9999999999.99; a number or a string in JSON. Infinity and NaN are refused.
Price = Annotated[Decimal, Field(ge=0, max_digits=12, decimal_places=2, allow_inf_nan=False)]


class ItemCreate(BaseModel):
    name: Name
    description: Description | None = None
    price: Price


class ItemRead(BaseModel):
    """An item as the API shows it; the price is a string with two decimals, like "12.50"."""

    model_config = ConfigDict(from_attributes=True)

    id: int
    name: str
    description: str | None
    price: Decimal


class Health(BaseModel):
    status: Literal["ok"] = "ok"


class Message(BaseModel):
    detail: str
