"""Login: OAuth2's password flow, so /docs' "Authorize" button can log in too."""

from typing import Annotated

from fastapi import APIRouter, Depends
from fastapi.security import OAuth2PasswordRequestForm

from app.dependencies import AuthServiceDep, credentials_error
from app.schemas import BODY_ERRORS, UNAVAILABLE, Message, Token
from app.services.auth import InvalidCredentialsError

router = APIRouter(prefix="/auth", tags=["auth"], responses=UNAVAILABLE)


@router.post(
    "/token",
    responses={
        **BODY_ERRORS,
        401: {"model": Message, "description": "Incorrect email or password"},
    },
)
def log_in(form: Annotated[OAuth2PasswordRequestForm, Depends()], service: AuthServiceDep) -> Token:
    """Exchange an email (the form's `username`) and password for an access token."""
    try:
        return Token(access_token=service.log_in(form.username, form.password))
    except InvalidCredentialsError as error:
        raise credentials_error("Incorrect email or password") from error
