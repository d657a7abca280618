"""Request and response bodies."""

from decimal import Decimal
from typing import Annotated, Any, Literal

from pydantic import AfterValidator, BaseModel, ConfigDict, EmailStr, Field, field_validator
from pydantic.json_schema import SkipJsonSchema

# Largest value of a 32-bit signed integer: the range of ids and offsets on every database.
MAX_INT32 = 2_147_483_647

# PostgreSQL cannot store NUL in text, so no database gets one.
_NO_NUL = r"^[^\x00]*$"

Name = Annotated[str, Field(min_length=1, max_length=100, pattern=_NO_NUL)]
Description = Annotated[str, Field(max_length=1000, pattern=_NO_NUL)]
# Up to 9999999999.99; a number or a string in JSON. Infinity and NaN are refused.
Price = Annotated[Decimal, Field(ge=0, max_digits=12, decimal_places=2, allow_inf_nan=False)]

MAX_EMAIL_LENGTH = 254


def _lower_case(email: str) -> str:
    # Checked again once lower-cased, which can lengthen a string ("İ" becomes two).
    lowered = email.lower()
    if len(lowered) > MAX_EMAIL_LENGTH:
        raise ValueError(f"an email has at most {MAX_EMAIL_LENGTH} characters")
    return lowered


Email = Annotated[EmailStr, Field(max_length=MAX_EMAIL_LENGTH), AfterValidator(_lower_case)]
Password = Annotated[str, Field(min_length=8, max_length=128)]


def _without_default(schema: dict[str, Any]) -> None:
    schema.pop("default", None)


class ItemCreate(BaseModel):
    name: Name
    description: Description | None = None
    price: Price


class ItemUpdate(BaseModel):
    """A partial update: only the fields sent change. `description: null` clears the
    description; a name or a price may be left out, but not sent as null."""

    # None stands for "not sent" and is kept out of the schema: the API refuses a null.
    name: Name | SkipJsonSchema[None] = Field(default=None, json_schema_extra=_without_default)
    description: Description | None = None
    price: Price | SkipJsonSchema[None] = Field(default=None, json_schema_extra=_without_default)

    @field_validator("name", "price")
    @classmethod
    def _not_null(cls, value: object) -> object:
        # Runs only for a field that was sent: a default is not validated.
        if value is None:
            raise ValueError("may be left out, but not null")
        return value


class ItemRead(BaseModel):
    """An item as the API shows it; the price is a string with two decimals, like "12.50"."""

    model_config = ConfigDict(from_attributes=True)

    id: int
    name: str
    description: str | None
    price: Decimal
    owner_id: int


class ItemPage(BaseModel):
    """One page of items in id order; `total` counts all items."""

    items: list[ItemRead]
    total: int
    offset: int
    limit: int


class UserCreate(BaseModel):
    email: Email
    password: Password


class UserRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    id: int
    email: str


class Token(BaseModel):
    access_token: str
    token_type: Literal["bearer"] = "bearer"


class Health(BaseModel):
    status: Literal["ok"] = "ok"


class Message(BaseModel):
    detail: str
