"""A start-up that fails for a known reason ends with one line saying why, no traceback.

Starlette reports a lifespan that raises by sending the whole traceback to the server,
which logs it. For a failure the app expects (the database is unreachable, say) one line
is the clearer report: the lifespan raises StartupFailed, and StartupFailureReport sends
the server that exception's message instead of the traceback.
"""

from starlette.types import ASGIApp, Message, Receive, Scope, Send


class StartupFailed(Exception):
    """Raised in the lifespan; its message is all the server prints."""


class StartupFailureReport:
    """Pure ASGI middleware: turns a StartupFailed into a one-line start-up failure."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "lifespan":
            await self.app(scope, receive, send)
            return
        held: list[Message] = []

        async def holding_send(message: Message) -> None:
            # The failure is reported before the exception that caused it arrives here;
            # keep the report until it is known which one to send.
            if message["type"] == "lifespan.startup.failed":
                held.append(message)
                return
            await send(message)

        try:
            await self.app(scope, receive, holding_send)
        except StartupFailed as error:
            # The server takes the failure as reported and does not log the exception.
            await send({"type": "lifespan.startup.failed", "message": str(error)})
            raise
        except BaseException:
            for message in held:
                await send(message)
            raise
        for message in held:
            await send(message)
