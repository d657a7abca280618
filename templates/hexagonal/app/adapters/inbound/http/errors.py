"""Errors become HTTP responses here, and nowhere else."""

import logging

from fastapi import FastAPI, Request, status
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse

from app.core.model import AuthenticationError, ConflictError, NotFoundError
from app.core.ports import StorageUnavailable

logger = logging.getLogger(__name__)

STORAGE_UNAVAILABLE = "Database unavailable"


def add_error_handlers(app: FastAPI) -> None:
    @app.exception_handler(NotFoundError)
    async def not_found(request: Request, exc: NotFoundError) -> JSONResponse:
        return JSONResponse(status_code=status.HTTP_404_NOT_FOUND, content={"detail": str(exc)})

    @app.exception_handler(ConflictError)
    async def conflict(request: Request, exc: ConflictError) -> JSONResponse:
        return JSONResponse(status_code=status.HTTP_409_CONFLICT, content={"detail": str(exc)})

    @app.exception_handler(AuthenticationError)
    async def unauthorized(request: Request, exc: AuthenticationError) -> JSONResponse:
        # Bearer tokens are the only scheme the API takes; the header says so (RFC 6750).
        return JSONResponse(
            status_code=status.HTTP_401_UNAUTHORIZED,
            content={"detail": str(exc)},
            headers={"WWW-Authenticate": "Bearer"},
        )

    @app.exception_handler(StorageUnavailable)
    async def storage_unavailable(request: Request, exc: StorageUnavailable) -> JSONResponse:
        # One line, no traceback: the cause is outside the app, and a traceback per
        # request would bury the log while the database is down.
        logger.warning("%s: %s %s (%s)", STORAGE_UNAVAILABLE, request.method, request.url.path, exc)
        return JSONResponse(
            status_code=status.HTTP_503_SERVICE_UNAVAILABLE,
            content={"detail": STORAGE_UNAVAILABLE},
        )

    @app.exception_handler(RequestValidationError)
    async def invalid_request(request: Request, exc: RequestValidationError) -> JSONResponse:
        # The rejected input and the error context are left out: they may hold values JSON
        # cannot encode (1e400 parsed as infinity, NaN, raw bytes), and echoing them back
        # would turn a 422 into a 500. A rejected password is never echoed either.
        detail = [
            {"type": error["type"], "loc": list(error["loc"]), "msg": error["msg"]}
            for error in exc.errors()
        ]
        return JSONResponse(status_code=422, content={"detail": detail})
