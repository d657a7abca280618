from fastapi import APIRouter

from app.dependencies import HealthServiceDep
from app.schemas import UNAVAILABLE, Health

router = APIRouter(prefix="/health", tags=["health"])


@router.get("")
async def health() -> Health:
    """Liveness: the process answers. `async def`, as it waits on nothing."""
    return Health()


@router.get("/ready", responses=UNAVAILABLE)
def ready(service: HealthServiceDep) -> Health:
    """Readiness: the database answers `SELECT 1`."""
    service.check_ready()
    return Health()
