from typing import Any, Literal

from pydantic import BaseModel


class Health(BaseModel):
    status: Literal["ok"] = "ok"


class Message(BaseModel):
    """The body of an error answer other than 422."""

    detail: str


# The answer of every route that needs the database, when the database cannot serve.
UNAVAILABLE: dict[int | str, dict[str, Any]] = {
    503: {"model": Message, "description": "Database unavailable"}
}
