"""Request and response bodies of the HTTP adapter. Domain items are mapped to them by hand."""

from typing import Optional

from pydantic import BaseModel, Field

from app.core.model import Item


class ItemCreate(BaseModel):
    name: str = Field(..., min_length=1, max_length=100)
    description: Optional[str] = Field(None, max_length=1000)
    price: float = Field(..., ge=0)


class ItemRead(BaseModel):
    id: int
    name: str
    description: Optional[str] = None
    price: float

    @classmethod
    def from_domain(cls, item: Item) -> "ItemRead":
        return cls(id=item.id, name=item.name, description=item.description, price=item.price)


class Health(BaseModel):
    status: str
