"""HTTP routes for users: signing up, and the caller's own account."""

from fastapi import APIRouter, status

from app.api.dependencies import CurrentUserDep, UserServiceDep
from app.api.errors import UNAUTHORIZED_RESPONSE, UNAVAILABLE_RESPONSE, Responses
from app.api.schemas import Message, UserCreate, UserRead

router = APIRouter(prefix="/users", tags=["users"])

SIGN_UP_ERRORS: Responses = {
    status.HTTP_400_BAD_REQUEST: {"model": Message, "description": "Body not readable"},
    status.HTTP_409_CONFLICT: {"model": Message, "description": "Email already registered"},
    413: {"model": Message, "description": "Body too large"},
    **UNAVAILABLE_RESPONSE,
}


@router.post("", status_code=status.HTTP_201_CREATED, responses=SIGN_UP_ERRORS)
def sign_up(body: UserCreate, users: UserServiceDep) -> UserRead:
    # Plain `def`: hashing the password keeps a CPU busy, in a worker thread, not the loop.
    return UserRead.model_validate(users.sign_up(body.email, body.password))


@router.get("/me", responses={**UNAUTHORIZED_RESPONSE, **UNAVAILABLE_RESPONSE})
def read_me(user: CurrentUserDep) -> UserRead:
    return UserRead.model_validate(user)
