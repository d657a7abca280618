from typing import Any, Literal

from pydantic import BaseModel


class Health(BaseModel):
    status: Literal["ok"] = "ok"


class Message(BaseModel):
    """The body of an error answer other than 422."""

    detail: str


Responses = dict[int | str, dict[str, Any]]

# The answer of every route that needs the database, when the database cannot serve.
UNAVAILABLE: Responses = {503: {"model": Message, "description": "Database unavailable"}}
# The answers of every route that reads a body, before the route runs.
BODY_ERRORS: Responses = {
    # Raised by FastAPI itself for a body it cannot decode (not UTF-8 text, a broken form).
    400: {"model": Message, "description": "Body cannot be decoded"},
    413: {"model": Message, "description": "Request body too large"},
}
# The answer of every route that needs an access token, without a valid one.
UNAUTHORIZED: Responses = {
    401: {"model": Message, "description": "Not authenticated, or the token is not valid"}
}
