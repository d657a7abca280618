"""Request and response bodies. Entities are mapped to them here, by hand."""

from decimal import Decimal
from typing import Annotated, Literal

from pydantic import AfterValidator, BaseModel, EmailStr, Field, WithJsonSchema, field_validator
from pydantic.json_schema import SkipJsonSchema

from app.domain.entities import Item, ItemPage, User
from app.domain.money import from_cents


def _without_nul(value: str) -> str:
    # PostgreSQL cannot store NUL in text; refusing it here keeps every database alike.
    if "\x00" in value:
        raise ValueError("must not contain NUL characters")
    return value


Name = Annotated[str, Field(min_length=1, max_length=100), AfterValidator(_without_nul)]
Description = Annotated[str, Field(max_length=1000), AfterValidator(_without_nul)]
# At most 12 digits, 2 of them after the point: up to 9 999 999 999.99, exactly. The
# schema published for it says so (pydantic's own leaves the bounds out), so clients and
# the fuzz test know which prices are valid: a JSON number or a string like "12.50".
Price = Annotated[
    Decimal,
    Field(ge=0, max_digits=12, decimal_places=2, allow_inf_nan=False),
    WithJsonSchema(
        {
            "anyOf": [
                {"type": "number", "minimum": 0, "maximum": 9999999999.99},
                {"type": "string", "pattern": r"^[0-9]{1,10}(\.[0-9]{1,2})?$"},
            ],
            "title": "Price",
        },
        mode="validation",
    ),
]


class ItemCreate(BaseModel):
    name: Name
    description: Description | None = None
    price: Price


class ItemUpdate(BaseModel):
    """A partial update: only the fields sent change. A null description clears it; name and
    price may be left out but not cleared, and the published schema does not offer null."""

    name: Name | SkipJsonSchema[None] = None
    description: Description | None = None
    price: Price | SkipJsonSchema[None] = None

    @field_validator("name", "price", mode="before")
    @classmethod
    def _not_null(cls, value: object) -> object:
        # Runs only on values sent: a field left out keeps its default without validation.
        if value is None:
            raise ValueError("may be left out, but not null")
        return value


class ItemRead(BaseModel):
    id: int
    name: str
    description: str | None
    # Written in JSON as a string with two decimals, like "12.50": exact in every client.
    price: Decimal
    owner_id: int

    @classmethod
    def from_entity(cls, item: Item) -> "ItemRead":
        return cls(
            id=item.id,
            name=item.name,
            description=item.description,
            price=from_cents(item.price_cents),
            owner_id=item.owner_id,
        )


class ItemPageRead(BaseModel):
    items: list[ItemRead]
    total: int
    offset: int
    limit: int

    @classmethod
    def from_page(cls, page: ItemPage, offset: int, limit: int) -> "ItemPageRead":
        items = [ItemRead.from_entity(item) for item in page.items]
        return cls(items=items, total=page.total, offset=offset, limit=limit)


class UserCreate(BaseModel):
    # Validated by email-validator; stored and compared lower-cased.
    email: Annotated[EmailStr, Field(max_length=254)]
    password: Annotated[str, Field(min_length=8, max_length=128)]


class UserRead(BaseModel):
    id: int
    email: str

    @classmethod
    def from_entity(cls, user: User) -> "UserRead":
        return cls(id=user.id, email=user.email)


class Token(BaseModel):
    access_token: str
    token_type: Literal["bearer"] = "bearer"


class Health(BaseModel):
    status: Literal["ok"]


class Message(BaseModel):
    detail: str
