"""The 422 answer: type, location and message of each error, never the rejected input."""

from fastapi import Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse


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
