"""Request and response bodies of the HTTP adapter, mapped to and from the domain by hand."""

from decimal import Decimal
from typing import Annotated, Literal, Self

from pydantic import AfterValidator, BaseModel, EmailStr, Field, StringConstraints, field_validator
from pydantic.json_schema import SkipJsonSchema

from app.core.model import UNSET, Item, ItemChanges, ItemPage, NewItem, User

# PostgreSQL cannot store NUL in text, so no text field accepts it.
NO_NUL = r"^[^\x00]*$"
# The longest address SMTP can carry, and the width of the users.email column.
MAX_EMAIL_LENGTH = 254

Name = Annotated[str, StringConstraints(min_length=1, max_length=100, pattern=NO_NUL)]
Description = Annotated[str, StringConstraints(max_length=1000, pattern=NO_NUL)]
# At most 9 999 999 999.99: ten digits before the point, two after, never negative.
Price = Annotated[Decimal, Field(ge=0, max_digits=12, decimal_places=2, allow_inf_nan=False)]


def _lower_case(email: str) -> str:
    # Lower-casing can lengthen a few characters (İ becomes two), so the length is checked
    # again on what is stored.
    lowered = email.lower()
    if len(lowered) > MAX_EMAIL_LENGTH:
        raise ValueError(f"the address is longer than {MAX_EMAIL_LENGTH} characters")
    return lowered


Email = Annotated[EmailStr, Field(max_length=MAX_EMAIL_LENGTH), AfterValidator(_lower_case)]
Password = Annotated[str, StringConstraints(min_length=8, max_length=128)]


def to_cents(price: Decimal) -> int:
    # Exact: the price has at most two decimal places.
    return int(price.scaleb(2))


class ItemCreate(BaseModel):
    name: Name
    description: Description | None = None
    price: Price

    def to_domain(self, owner_id: int) -> NewItem:
        return NewItem(
            name=self.name,
            price_cents=to_cents(self.price),
            owner_id=owner_id,
            description=self.description,
        )


class ItemUpdate(BaseModel):
    """Only the fields sent change. `description: null` clears it; name and price cannot
    be cleared, so null is refused for them (and the schema does not offer it)."""

    name: Name | SkipJsonSchema[None] = None
    description: Description | None = None
    price: Price | SkipJsonSchema[None] = None

    @field_validator("name", "price", mode="before")
    @classmethod
    def not_null(cls, value: object) -> object:
        # Runs only on fields that were sent: a left-out field keeps its default.
        if value is None:
            raise ValueError("may be left out, but not null")
        return value

    def to_domain(self) -> ItemChanges:
        sent = self.model_fields_set
        return ItemChanges(
            name=self.name if "name" in sent and self.name is not None else UNSET,
            price_cents=(
                to_cents(self.price) if "price" in sent and self.price is not None else UNSET
            ),
            description=self.description if "description" in sent else UNSET,
        )


class ItemRead(BaseModel):
    id: int
    name: str
    description: str | None
    # Sent as a string such as "12.50", so no client rounds it through a float.
    price: Decimal
    owner_id: int

    @classmethod
    def from_domain(cls, item: Item) -> Self:
        return cls(
            id=item.id,
            name=item.name,
            description=item.description,
            price=Decimal(item.price_cents).scaleb(-2),
            owner_id=item.owner_id,
        )


class ItemList(BaseModel):
    items: list[ItemRead]
    # How many items there are in all, whatever the page.
    total: int
    offset: int
    limit: int

    @classmethod
    def from_domain(cls, page: ItemPage, offset: int, limit: int) -> Self:
        items = [ItemRead.from_domain(item) for item in page.items]
        return cls(items=items, total=page.total, offset=offset, limit=limit)


class UserCreate(BaseModel):
    email: Email
    password: Password


class UserRead(BaseModel):
    id: int
    email: str

    @classmethod
    def from_domain(cls, user: User) -> Self:
        return cls(id=user.id, email=user.email)


class Token(BaseModel):
    access_token: str
    token_type: Literal["bearer"] = "bearer"


class Health(BaseModel):
    status: Literal["ok"] = "ok"


class ErrorDetail(BaseModel):
    detail: str
