"""Request and response bodies (pydantic). Routers map models to them by hand."""

from typing import Optional

from pydantic import BaseModel, Field


class ItemCreate(BaseModel):
    name: str = Field(..., min_length=1, max_length=100)
    description: Optional[str] = Field(None, max_length=1000)
    price: float = Field(..., ge=0)


class ItemRead(BaseModel):
    id: int
    name: str
    description: Optional[str] = None
    price: float


class Health(BaseModel):
    status: str
