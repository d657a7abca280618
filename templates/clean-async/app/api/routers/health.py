"""Liveness and readiness, for load balancers and orchestrators."""

from fastapi import APIRouter, HTTPException, status

from app.api.dependencies import DatabaseDep
from app.api.errors import DATABASE_UNAVAILABLE
from app.api.schemas import Health, Message

router = APIRouter(prefix="/health", tags=["health"])


@router.get("")
async def health() -> Health:
    """The process is up and serving."""
    return Health(status="ok")


@router.get(
    "/ready",
    responses={
        status.HTTP_503_SERVICE_UNAVAILABLE: {"model": Message, "description": DATABASE_UNAVAILABLE}
    },
)
async def ready(database: DatabaseDep) -> Health:
    """The database answers a query: the app can serve requests that need it."""
    if not await database.is_ready():
        raise HTTPException(status.HTTP_503_SERVICE_UNAVAILABLE, DATABASE_UNAVAILABLE)
    return Health(status="ok")
