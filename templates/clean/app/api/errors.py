"""Errors become HTTP responses here: domain errors by kind, validation errors made safe,
failed authentication as 401, a failing database as 503."""

import logging
from collections.abc import Callable, Coroutine
from typing import Any

from fastapi import Request, Response, status
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse

from app.api.schemas import Message
from app.domain.errors import (
    AuthenticationError,
    ConflictError,
    NotFoundError,
    StorageUnavailable,
)

logger = logging.getLogger(__name__)

Responses = dict[int | str, dict[str, Any]]

DATABASE_UNAVAILABLE = "Database unavailable"
# The answer of every route that needs the database, for its `responses=`.
UNAVAILABLE_RESPONSE: Responses = {
    status.HTTP_503_SERVICE_UNAVAILABLE: {"model": Message, "description": DATABASE_UNAVAILABLE}
}
# The answer of every route that needs a token, for its `responses=`.
UNAUTHORIZED_RESPONSE: Responses = {
    status.HTTP_401_UNAUTHORIZED: {
        "model": Message,
        "description": "No token, or one that is not valid",
    }
}
# OAuth2 (RFC 6750): a 401 names the scheme the client should use.
BEARER_CHALLENGE = {"WWW-Authenticate": "Bearer"}

ExceptionHandler = Callable[[Request, Any], Coroutine[Any, Any, Response]]


async def validation_failed(request: Request, exc: RequestValidationError) -> JSONResponse:
    # Only where and why: the rejected input (and the context pydantic adds) can be
    # anything the client sent, such as an infinite number or bytes, which JSON cannot encode.
    detail = [
        {"type": error["type"], "loc": list(error["loc"]), "msg": error["msg"]}
        for error in exc.errors()
    ]
    return JSONResponse(status_code=422, content={"detail": detail})


async def not_found(request: Request, exc: NotFoundError) -> JSONResponse:
    return JSONResponse(status_code=status.HTTP_404_NOT_FOUND, content={"detail": str(exc)})


async def conflict(request: Request, exc: ConflictError) -> JSONResponse:
    return JSONResponse(status_code=status.HTTP_409_CONFLICT, content={"detail": str(exc)})


async def unauthorized(request: Request, exc: AuthenticationError) -> JSONResponse:
    return JSONResponse(
        status_code=status.HTTP_401_UNAUTHORIZED,
        content={"detail": str(exc)},
        headers=BEARER_CHALLENGE,
    )


async def storage_unavailable(request: Request, exc: StorageUnavailable) -> JSONResponse:
    # One line per request, without a traceback: an outage would bury the log otherwise.
    logger.warning("%s on %s %s: %s", DATABASE_UNAVAILABLE, request.method, request.url.path, exc)
    return JSONResponse(
        status_code=status.HTTP_503_SERVICE_UNAVAILABLE, content={"detail": DATABASE_UNAVAILABLE}
    )


EXCEPTION_HANDLERS: dict[int | type[Exception], ExceptionHandler] = {
    RequestValidationError: validation_failed,
    NotFoundError: not_found,
    ConflictError: conflict,
    AuthenticationError: unauthorized,
    StorageUnavailable: storage_unavailable,
}
