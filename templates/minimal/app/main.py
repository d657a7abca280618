"""The whole service: settings, the app factory and its routes.

`uvicorn app.main:app` serves the module-level `app`; tests call create_app()
with their own Settings.
"""

import os
from dataclasses import dataclass
from typing import Mapping, Optional

from fastapi import FastAPI, Query
from pydantic import BaseModel


@dataclass(frozen=True)
class Settings:
    app_name: str = "FastAPI app"

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> "Settings":
        env = os.environ if environ is None else environ
        return cls(app_name=env.get("APP_NAME", cls.app_name))


class Health(BaseModel):
    status: str


class Greeting(BaseModel):
    message: str


def create_app(settings: Optional[Settings] = None) -> FastAPI:
    settings = Settings.from_env() if settings is None else settings
    app = FastAPI(title=settings.app_name, version="0.1.0")

    @app.get("/health", response_model=Health)
    def health() -> Health:
        return Health(status="ok")

    @app.get("/hello", response_model=Greeting)
    def hello(name: str = Query("world", min_length=1, max_length=50)) -> Greeting:
        return Greeting(message=f"Hello, {name}!")

    return app


app = create_app()
