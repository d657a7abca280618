"""Entry point: `uvicorn app.main:app` serves the app that bootstrap builds."""

from app.bootstrap import create_app

__all__ = ["app", "create_app"]

app = create_app()
