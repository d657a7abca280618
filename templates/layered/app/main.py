"""Application factory: builds the FastAPI app, its database and its routers.

`uvicorn app.main:app` serves the module-level `app`; tests call create_app()
with their own Settings.
"""

from typing import Optional

from fastapi import FastAPI

from app.config import Settings
from app.db import Database
from app.routers import health, items


def create_app(settings: Optional[Settings] = None) -> FastAPI:
    settings = Settings.from_env() if settings is None else settings
    app = FastAPI(title=settings.app_name, version="0.1.0")
    app.state.settings = settings
    app.state.db = Database(settings.database_url)
    app.include_router(health.router)
    app.include_router(items.router)
    return app


app = create_app()
