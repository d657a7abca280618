"""Database tables. Importing this package registers every model on Base.metadata."""

from app.models.base import Base
from app.models.item import Item

__all__ = ["Base", "Item"]
