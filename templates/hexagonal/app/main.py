"""Entry point: `uvicorn app.main:app` serves the app that bootstrap builds.

Importing this module opens nothing: the database is reached only when the app starts.
"""

from app.bootstrap import create_app

__all__ = ["app", "create_app"]

app = create_app()
