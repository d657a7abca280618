"""Errors become HTTP responses here: domain errors by kind, validation errors made safe."""

from collections.abc import Callable, Coroutine
from typing import Any

from fastapi import Request, Response, status
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse

from app.domain.errors import ConflictError, NotFoundError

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


EXCEPTION_HANDLERS: dict[int | type[Exception], ExceptionHandler] = {
    RequestValidationError: validation_failed,
    NotFoundError: not_found,
    ConflictError: conflict,
}
