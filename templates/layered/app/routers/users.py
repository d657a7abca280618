"""HTTP routes for users: sign-up, and who the token's holder is."""

from fastapi import APIRouter, HTTPException, status

from app.dependencies import CurrentUser, UserServiceDep
from app.schemas import BODY_ERRORS, UNAUTHORIZED, UNAVAILABLE, Message, UserCreate, UserRead
from app.services.users import EmailTakenError

router = APIRouter(prefix="/users", tags=["users"], responses=UNAVAILABLE)


@router.post(
    "",
    status_code=status.HTTP_201_CREATED,
    responses={**BODY_ERRORS, 409: {"model": Message, "description": "Email already registered"}},
)
def sign_up(body: UserCreate, service: UserServiceDep) -> UserRead:
    """Create an account. The password is kept only as its Argon2id hash."""
    try:
        user = service.sign_up(body)
    except EmailTakenError as error:
        raise HTTPException(status.HTTP_409_CONFLICT, detail="Email already registered") from error
    return UserRead.model_validate(user)


@router.get("/me", responses=UNAUTHORIZED)
def read_current_user(user: CurrentUser) -> UserRead:
    return UserRead.model_validate(user)
