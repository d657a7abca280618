from fastapi import APIRouter, HTTPException, status

from app.dependencies import HealthServiceDep
from app.schemas import Health, Message

router = APIRouter(prefix="/health", tags=["health"])


@router.get("")
def health() -> Health:
    """Liveness: the process answers."""
    return Health()


@router.get("/ready", responses={503: {"model": Message, "description": "Database unreachable"}})
def ready(service: HealthServiceDep) -> Health:
    """Readiness: the database answers `SELECT 1`."""
    if not service.is_ready():
        raise HTTPException(status.HTTP_503_SERVICE_UNAVAILABLE, detail="Database unreachable")
    return Health()
