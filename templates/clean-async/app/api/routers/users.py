"""HTTP routes for users: sign up, and who the token belongs to."""

from fastapi import APIRouter, status

from app.api.dependencies import CurrentUser, UserServiceDep
from app.api.responses import UNAUTHORIZED, UNAVAILABLE, UNREADABLE_BODY
from app.api.schemas import Message, UserCreate, UserRead

router = APIRouter(prefix="/users", tags=["users"], responses=UNAVAILABLE)


@router.post(
    "",
    status_code=status.HTTP_201_CREATED,
    responses={
        status.HTTP_409_CONFLICT: {"model": Message, "description": "Email already registered"},
        **UNREADABLE_BODY,
    },
)
async def sign_up(body: UserCreate, service: UserServiceDep) -> UserRead:
    """Create an account; log in with it at /auth/token."""
    return UserRead.from_entity(await service.sign_up(body.email, body.password))


@router.get("/me", responses=UNAUTHORIZED)
async def read_me(user: CurrentUser) -> UserRead:
    """The user the token belongs to."""
    return UserRead.from_entity(user)
