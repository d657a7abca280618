"""Errors become HTTP responses here, and nowhere else."""

import logging

from fastapi import FastAPI, Request, status
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse

from app.domain.errors import AuthenticationError, ConflictError, NotFoundError
from app.infrastructure.database import UNAVAILABLE_ERRORS, error_names, is_unavailable

logger = logging.getLogger(__name__)

DATABASE_UNAVAILABLE = "Database unavailable"


async def _not_found(request: Request, exc: Exception) -> JSONResponse:
    return JSONResponse(status_code=status.HTTP_404_NOT_FOUND, content={"detail": str(exc)})


async def _conflict(request: Request, exc: Exception) -> JSONResponse:
    return JSONResponse(status_code=status.HTTP_409_CONFLICT, content={"detail": str(exc)})


async def _unauthorized(request: Request, exc: Exception) -> JSONResponse:
    # The text says only that the credentials were refused, never why: not which field of a
    # login was wrong, nor what was wrong with a token.
    return JSONResponse(
        status_code=status.HTTP_401_UNAUTHORIZED,
        content={"detail": str(exc)},
        headers={"WWW-Authenticate": "Bearer"},
    )


async def _invalid_request(request: Request, exc: Exception) -> JSONResponse:
    # 422 as a number: its constant was renamed between Starlette releases.
    # Only where and why: the rejected input (an infinite number, say, or a password) and the
    # error's context may not be representable in JSON, and echoing them back helps nobody.
    detail: list[dict[str, object]] = []
    if isinstance(exc, RequestValidationError):
        for error in exc.errors():
            detail.append({"type": error["type"], "loc": list(error["loc"]), "msg": error["msg"]})
    return JSONResponse(status_code=422, content={"detail": detail})


async def _database_error(request: Request, exc: Exception) -> JSONResponse:
    if not is_unavailable(exc):
        # A statement the database refused is a fault in the app: a 500, with its traceback.
        raise exc
    logger.warning(
        "%s: %s on %s %s", DATABASE_UNAVAILABLE, error_names(exc), request.method, request.url.path
    )
    return JSONResponse(
        status_code=status.HTTP_503_SERVICE_UNAVAILABLE, content={"detail": DATABASE_UNAVAILABLE}
    )


def register_error_handlers(app: FastAPI) -> None:
    app.add_exception_handler(NotFoundError, _not_found)
    app.add_exception_handler(ConflictError, _conflict)
    app.add_exception_handler(AuthenticationError, _unauthorized)
    app.add_exception_handler(RequestValidationError, _invalid_request)
    for error_class in UNAVAILABLE_ERRORS:
        app.add_exception_handler(error_class, _database_error)
