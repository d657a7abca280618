"""Liveness and readiness, for load balancers and orchestrators."""

from fastapi import APIRouter, Response, status

from app.api.dependencies import DatabaseDep
from app.api.schemas import Health

router = APIRouter(prefix="/health", tags=["health"])


@router.get("")
async def health() -> Health:
    """The process is up and serving."""
    return Health(status="ok")


@router.get(
    "/ready",
    responses={status.HTTP_503_SERVICE_UNAVAILABLE: {"model": Health}},
)
async def ready(database: DatabaseDep, response: Response) -> Health:
    """The database answers a query: the app can serve requests that need it."""
    if await database.is_ready():
        return Health(status="ok")
    response.status_code = status.HTTP_503_SERVICE_UNAVAILABLE
    return Health(status="unavailable")
