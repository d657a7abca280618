"""Logging in: OAuth2's password flow, which /docs speaks too."""

from typing import Annotated

from fastapi import APIRouter, Depends
from fastapi.security import OAuth2PasswordRequestForm

from app.api.dependencies import AuthServiceDep
from app.api.responses import UNAVAILABLE, UNREADABLE_BODY, unauthorized
from app.api.schemas import Token

router = APIRouter(prefix="/auth", tags=["auth"], responses=UNAVAILABLE)


@router.post(
    "/token",
    responses={
        **unauthorized("Incorrect email or password"),
        **UNREADABLE_BODY,
    },
)
async def log_in(
    form: Annotated[OAuth2PasswordRequestForm, Depends()], service: AuthServiceDep
) -> Token:
    """An access token for the email (the form's `username`) and password."""
    return Token(access_token=await service.log_in(form.username, form.password))
