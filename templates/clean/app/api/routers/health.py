from fastapi import APIRouter

from app.api.dependencies import DatabaseDep
from app.api.errors import UNAVAILABLE_RESPONSE
from app.api.schemas import Health

router = APIRouter(prefix="/health", tags=["health"])


@router.get("")
async def liveness() -> Health:
    """The process answers. Says nothing about the database.

    `async def`: it waits for nothing, so it runs on the event loop, not in a worker thread.
    """
    return Health()


@router.get("/ready", responses=UNAVAILABLE_RESPONSE)
def readiness(database: DatabaseDep) -> Health:
    """The database answers a query: the app can serve requests."""
    database.check()  # StorageUnavailable: 503, as for every route
    return Health()
