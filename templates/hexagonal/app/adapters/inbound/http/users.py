"""HTTP routes of /users and /auth: sign-up, login (OAuth2's password flow), the caller."""

from typing import Annotated

from fastapi import APIRouter, Depends, status
from fastapi.security import OAuth2PasswordRequestForm

from app.adapters.inbound.http.dependencies import AuthServiceDep, CurrentUserDep
from app.adapters.inbound.http.routes import BODY, CONFLICT, UNAUTHORIZED, UNAVAILABLE
from app.adapters.inbound.http.schemas import Token, UserCreate, UserRead

users_router = APIRouter(prefix="/users", tags=["users"], responses=UNAVAILABLE)


@users_router.post("", status_code=status.HTTP_201_CREATED, responses=CONFLICT | BODY)
def sign_up(body: UserCreate, auth: AuthServiceDep) -> UserRead:
    """Register a user; the email is kept lower-cased and may be registered once."""
    return UserRead.from_domain(auth.sign_up(body.email, body.password))


@users_router.get("/me", responses=UNAUTHORIZED)
def me(user: CurrentUserDep) -> UserRead:
    """The user the token was made for."""
    return UserRead.from_domain(user)


auth_router = APIRouter(prefix="/auth", tags=["auth"], responses=UNAVAILABLE)


@auth_router.post("/token", responses=UNAUTHORIZED | BODY)
def log_in(form: Annotated[OAuth2PasswordRequestForm, Depends()], auth: AuthServiceDep) -> Token:
    """Exchange an email (as `username`) and password for a bearer access token."""
    return Token(access_token=auth.log_in(form.username, form.password))
