"""Start-up failures the app can explain, reported as one line instead of a traceback."""

from starlette.types import ASGIApp, Message, Receive, Scope, Send


class StartupError(Exception):
    """Raised by the lifespan with the whole explanation as its message."""


class StartupErrorLine:
    """ASGI middleware: a StartupError fails the lifespan with its message alone.

    Starlette reports any start-up failure to the server with the formatted traceback, which
    uvicorn prints. This passes the lifespan through and, when a StartupError ends it, hands
    the server the error's one line instead. The error is raised on, so the server still
    stops, and a test client still raises it.
    """

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "lifespan":
            await self.app(scope, receive, send)
            return
        failure: Message | None = None

        async def holding_send(message: Message) -> None:
            nonlocal failure
            if message["type"] == "lifespan.startup.failed":
                # Sent just before the error is raised on to here.
                failure = message
                return
            await send(message)

        try:
            await self.app(scope, receive, holding_send)
        except BaseException as error:
            if failure is not None:
                if isinstance(error, StartupError):
                    failure = {**failure, "message": str(error)}
                await send(failure)
            raise
        if failure is not None:
            await send(failure)
