"""The whole service: its routes, error handler, lifespan and the app factory.

`uvicorn app.main:app` serves the module-level `app`. Tests build their own with
`create_app(Settings(...))`. Building an app reads the settings and opens nothing else.
"""

import logging
from collections.abc import AsyncGenerator
from contextlib import asynccontextmanager
from typing import Annotated, Literal

from fastapi import APIRouter, Depends, FastAPI, Query, Request
from fastapi.exceptions import RequestValidationError
from fastapi.middleware.cors import CORSMiddleware
from fastapi.responses import JSONResponse
from fastapi_offline import FastAPIOffline
from pydantic import BaseModel

from app.body_limit import BodySizeLimit
from app.settings import Settings, get_settings

logger = logging.getLogger("app")


def configure_logging(level: str) -> None:
    """Log lines on stderr, from `level` up, for the app and the libraries under it."""
    # basicConfig leaves alone a root logger that already has handlers (a test runner's, or
    # ones set up by the process that embeds the app); the level applies either way.
    logging.basicConfig(format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logging.getLogger().setLevel(level)


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncGenerator[None]:
    settings: Settings = app.state.settings
    configure_logging(settings.log_level)
    logger.info("%s started", settings.app_name)
    yield
    logger.info("%s stopped", settings.app_name)


async def app_settings(request: Request) -> Settings:
    """The settings the serving app was built with."""
    settings: Settings = request.app.state.settings
    return settings


SettingsDep = Annotated[Settings, Depends(app_settings)]


class Health(BaseModel):
    status: Literal["ok"]


class Greeting(BaseModel):
    message: str
    service: str


router = APIRouter()


@router.get("/health")
async def health() -> Health:
    return Health(status="ok")


@router.get("/hello")
async def hello(
    settings: SettingsDep,
    name: Annotated[str, Query(min_length=1, max_length=50)] = "world",
) -> Greeting:
    return Greeting(message=f"Hello, {name}!", service=settings.app_name)


async def validation_error_handler(request: Request, exc: RequestValidationError) -> JSONResponse:
    """422 with the type, location and message of each error.

    The rejected input and the error context are left out: they can hold values that JSON
    cannot encode (bytes, NaN), which would turn a client's mistake into a 500.
    """
    detail = [{"type": e["type"], "loc": list(e["loc"]), "msg": e["msg"]} for e in exc.errors()]
    return JSONResponse(status_code=422, content={"detail": detail})


def create_app(settings: Settings | None = None) -> FastAPI:
    if settings is None:
        settings = get_settings()
    # /docs and /redoc load Swagger UI and ReDoc from the app itself, not from a CDN, so they
    # work offline and behind a proxy.
    app = FastAPIOffline(
        title=settings.app_name,
        version="0.1.0",
        lifespan=lifespan,
        exception_handlers={RequestValidationError: validation_error_handler},
    )
    app.state.settings = settings
    app.add_middleware(BodySizeLimit, max_bytes=settings.max_body_bytes)
    if settings.cors_origins:
        app.add_middleware(
            CORSMiddleware,
            allow_origins=settings.cors_origins,
            allow_methods=["*"],
            allow_headers=["*"],
        )
    app.include_router(router)
    return app


app = create_app()
