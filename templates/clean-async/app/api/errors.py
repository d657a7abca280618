"""Errors become HTTP responses here, and nowhere else."""

from fastapi import FastAPI, Request, status
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse

from app.domain.errors import ConflictError, NotFoundError


async def _not_found(request: Request, exc: Exception) -> JSONResponse:
    return JSONResponse(status_code=status.HTTP_404_NOT_FOUND, content={"detail": str(exc)})


async def _conflict(request: Request, exc: Exception) -> JSONResponse:
    return JSONResponse(status_code=status.HTTP_409_CONFLICT, content={"detail": str(exc)})


async def _invalid_request(request: Request, exc: Exception) -> JSONResponse:
    # 422 as a number: its constant was renamed between Starlette releases.
    # Only where and why: the rejected input (an infinite number, say) and the error's
    # context may not be representable in JSON, and echoing them back helps nobody.
    errors = exc.errors() if isinstance(exc, RequestValidationError) else []
    detail = [
        {"type": error["type"], "loc": list(error["loc"]), "msg": error["msg"]} for error in errors
    ]
    return JSONResponse(status_code=422, content={"detail": detail})


def register_error_handlers(app: FastAPI) -> None:
    app.add_exception_handler(NotFoundError, _not_found)
    app.add_exception_handler(ConflictError, _conflict)
    app.add_exception_handler(RequestValidationError, _invalid_request)
