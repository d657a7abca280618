from typing import Literal

from pydantic import BaseModel


class Health(BaseModel):
    status: Literal["ok"] = "ok"


class Message(BaseModel):
    """The body of an error answer other than 422."""

    detail: str
