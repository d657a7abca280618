"""The error answers routes document in the OpenAPI schema, each once.

Every error body is a Message, `{"detail": "..."}`; the 422s of invalid input are documented
by FastAPI itself.
"""

from typing import Any

from fastapi import status

from app.api.errors import DATABASE_UNAVAILABLE
from app.api.schemas import Message

Responses = dict[int | str, dict[str, Any]]

UNAVAILABLE: Responses = {
    status.HTTP_503_SERVICE_UNAVAILABLE: {"model": Message, "description": DATABASE_UNAVAILABLE}
}


def unauthorized(description: str) -> Responses:
    """A 401, which always carries `WWW-Authenticate: Bearer`."""
    header = {"description": "Bearer", "schema": {"type": "string"}}
    return {
        status.HTTP_401_UNAUTHORIZED: {
            "model": Message,
            "description": description,
            "headers": {"WWW-Authenticate": header},
        }
    }


UNAUTHORIZED = unauthorized("No token, or one that is not valid")
# What a body may meet before it is validated: FastAPI answers 400 to one it cannot read
# (bytes that are not UTF-8, a broken form), the app's body-size limit 413 (a number: the
# constant was renamed).
UNREADABLE_BODY: Responses = {
    status.HTTP_400_BAD_REQUEST: {"model": Message, "description": "Body not readable"},
    413: {"model": Message, "description": "Body too large"},
}
