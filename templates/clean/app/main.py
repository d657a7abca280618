"""Application factory: builds the FastAPI app and wires it to its database.

`uvicorn app.main:app` serves the module-level `app`; tests call create_app()
with their own Settings.
"""

from typing import Optional

from fastapi import FastAPI

from app.api.errors import register_error_handlers
from app.api.routers import health, items
from app.core.settings import Settings
from app.infrastructure.database import Database


def create_app(settings: Optional[Settings] = None) -> FastAPI:
    settings = Settings.from_env() if settings is None else settings
    app = FastAPI(title=settings.app_name, version="0.1.0")
    app.state.settings = settings
    app.state.database = Database(settings.database_url)
    register_error_handlers(app)
    app.include_router(health.router)
    app.include_router(items.router)
    return app


app = create_app()
