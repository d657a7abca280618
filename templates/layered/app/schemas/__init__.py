"""Request and response bodies. Routers turn models into these with model_validate."""

from app.schemas.common import BODY_ERRORS, UNAUTHORIZED, UNAVAILABLE, Health, Message
from app.schemas.items import MAX_ID, ItemCreate, ItemPage, ItemRead, ItemUpdate
from app.schemas.users import Token, UserCreate, UserRead

__all__ = [
    "BODY_ERRORS",
    "MAX_ID",
    "UNAUTHORIZED",
    "UNAVAILABLE",
    "Health",
    "ItemCreate",
    "ItemPage",
    "ItemRead",
    "ItemUpdate",
    "Message",
    "Token",
    "UserCreate",
    "UserRead",
]
