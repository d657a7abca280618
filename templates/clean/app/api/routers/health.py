from fastapi import APIRouter, HTTPException, status

from app.api.dependencies import DatabaseDep
from app.api.schemas import Health, Message

router = APIRouter(prefix="/health", tags=["health"])


@router.get("")
def liveness() -> Health:
    """The process answers. Says nothing about the database."""
    return Health()


@router.get(
    "/ready",
    responses={status.HTTP_503_SERVICE_UNAVAILABLE: {"model": Message}},
)
def readiness(database: DatabaseDep) -> Health:
    """The database answers a query: the app can serve requests."""
    if not database.is_ready():
        raise HTTPException(status.HTTP_503_SERVICE_UNAVAILABLE, detail="database unreachable")
    return Health()
