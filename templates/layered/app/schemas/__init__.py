"""Request and response bodies. Routers turn models into these with model_validate."""

from app.schemas.common import UNAVAILABLE, Health, Message
from app.schemas.items import MAX_ID, ItemCreate, ItemRead

__all__ = ["MAX_ID", "UNAVAILABLE", "Health", "ItemCreate", "ItemRead", "Message"]
