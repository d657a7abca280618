"""Logging for the app and the libraries under it: lines on stderr at LOG_LEVEL."""

import logging

FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


def configure_logging(level: str) -> None:
    # basicConfig leaves alone a root logger that already has handlers (a test runner's,
    # or ones set up by the process that embeds the app); the level applies either way.
    logging.basicConfig(format=FORMAT)
    logging.getLogger().setLevel(level)
