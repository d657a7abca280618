"""Log configuration: the application's loggers at LOG_LEVEL, printed on standard error."""

import logging

FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


def configure_logging(level: str) -> None:
    # basicConfig adds a handler only when the root logger has none, so the handlers of
    # uvicorn, pytest or an embedding program stay as they are.
    logging.basicConfig(format=FORMAT)
    logging.getLogger("app").setLevel(level)
