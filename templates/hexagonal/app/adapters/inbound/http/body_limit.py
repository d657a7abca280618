"""A bound on request bodies, enforced before the app reads them.

A body announced larger than the limit by Content-Length is refused before any of it is read;
a body sent without a length (chunked) is counted as it arrives and refused as soon as it
passes the limit. Nothing is buffered here, so a client cannot make the server hold more than
the limit in memory for one request.
"""

import json

from starlette.exceptions import HTTPException
from starlette.types import ASGIApp, Message, Receive, Scope, Send

DETAIL = "Request body too large"
# The bytes FastAPI's own handler writes for HTTPException(413, DETAIL).
TOO_LARGE = json.dumps({"detail": DETAIL}, separators=(",", ":")).encode()


class _BodyTooLarge(HTTPException):
    """Raised from receive(). An HTTPException, because FastAPI turns any other error met while
    it reads a body into a 400, and answers this one with its own handler: the same 413."""

    def __init__(self) -> None:
        super().__init__(status_code=413, detail=DETAIL)


class BodySizeLimit:
    """ASGI middleware answering 413 with a JSON body to requests whose body passes max_bytes."""

    def __init__(self, app: ASGIApp, max_bytes: int) -> None:
        self.app = app
        self.max_bytes = max_bytes

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        for name, value in scope["headers"]:
            # A malformed Content-Length never gets here: the server answers 400 itself.
            if name == b"content-length" and int(value) > self.max_bytes:
                await _refuse(send)
                return

        received = 0
        response_started = False

        async def counting_receive() -> Message:
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > self.max_bytes:
                    raise _BodyTooLarge
            return message

        async def watching_send(message: Message) -> None:
            nonlocal response_started
            if message["type"] == "http.response.start":
                response_started = True
            await send(message)

        try:
            await self.app(scope, counting_receive, watching_send)
        except _BodyTooLarge:
            # Reached only where no handler answered it (an app that reads the body itself).
            if response_started:
                raise
            await _refuse(send)


async def _refuse(send: Send) -> None:
    await send(
        {
            "type": "http.response.start",
            "status": 413,
            "headers": [
                (b"content-type", b"application/json"),
                (b"content-length", str(len(TOO_LARGE)).encode()),
                (b"connection", b"close"),
            ],
        }
    )
    await send({"type": "http.response.body", "body": TOO_LARGE})
