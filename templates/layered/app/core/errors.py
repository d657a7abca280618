"""Error answers, each `{"detail": ...}`: 422 with the type, location and message of each error
(never the rejected input), 503 when the database cannot serve, 500 for anything unexpected."""

import logging

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse, Response
from sqlalchemy.exc import DBAPIError

from app.core.db import UNAVAILABLE_ERRORS, is_unavailable

logger = logging.getLogger(__name__)

DATABASE_UNAVAILABLE = "Database unavailable"


def _printable(text: str) -> str:
    # A JSON key or value may decode to a lone surrogate, which cannot be encoded as UTF-8.
    return text.encode("utf-8", "replace").decode("utf-8")


async def validation_error_handler(_: Request, error: RequestValidationError) -> JSONResponse:
    # The input and ctx that pydantic adds may hold values JSON cannot carry (1e400 is inf).
    detail = [
        {
            "type": entry["type"],
            "loc": [
                part if isinstance(part, int) else _printable(str(part)) for part in entry["loc"]
            ],
            "msg": _printable(str(entry["msg"])),
        }
        for entry in error.errors()
    ]
    return JSONResponse(status_code=422, content={"detail": detail})


async def database_error_handler(request: Request, error: Exception) -> Response:
    """503 for a database that is down, refuses connections or has none left to give.

    Any other database error is a fault of the app: raised on, it becomes a 500 with its
    traceback in the log.
    """
    if not is_unavailable(error):
        raise error
    # The error's class, and the driver's, name the cause; the message adds the server's
    # address at most, and nothing that a retry needs.
    name = type(error).__name__
    driver_error = getattr(error, "orig", None)
    if driver_error is not None:
        name += f" ({type(driver_error).__module__}.{type(driver_error).__qualname__})"
    logger.warning("%s on %s %s: %s", DATABASE_UNAVAILABLE, request.method, request.url.path, name)
    return JSONResponse(status_code=503, content={"detail": DATABASE_UNAVAILABLE})


async def internal_error_handler(_: Request, __: Exception) -> Response:
    # Starlette's server-error middleware calls this, then raises the error on to be logged.
    return JSONResponse(status_code=500, content={"detail": "Internal Server Error"})


def add_error_handlers(app: FastAPI) -> None:
    """The handlers of the database's errors and of unexpected ones (the 422's is create_app's)."""
    # DBAPIError is there for its connection_invalidated; its other cases are raised on.
    for error_class in (*UNAVAILABLE_ERRORS, DBAPIError):
        app.add_exception_handler(error_class, database_error_handler)
    app.add_exception_handler(Exception, internal_error_handler)
