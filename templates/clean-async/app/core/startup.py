"""A start-up that stops for a known reason ends with its one log line, not a traceback."""

import sys

from starlette.types import ASGIApp, Message, Receive, Scope, Send


class StartupAborted(Exception):
    """Raised by the lifespan after it has logged why the app cannot start."""


class QuietStartupFailure:
    """ASGI middleware: when the lifespan stops with StartupAborted, the server is told that
    start-up failed without the traceback text it would otherwise log below the reason."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "lifespan":
            await self.app(scope, receive, send)
            return

        async def send_reason_only(message: Message) -> None:
            # The failure is reported while its exception is being handled.
            if message["type"] == "lifespan.startup.failed" and isinstance(
                sys.exception(), StartupAborted
            ):
                message = {**message, "message": ""}
            await send(message)

        await self.app(scope, receive, send_reason_only)
