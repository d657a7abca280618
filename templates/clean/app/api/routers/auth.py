"""Logging in: OAuth2's password flow, so /docs can authorise with a form."""

from typing import Annotated

from fastapi import APIRouter, Depends, status
from fastapi.security import OAuth2PasswordRequestForm

from app.api.dependencies import AuthServiceDep
from app.api.errors import UNAVAILABLE_RESPONSE, Responses
from app.api.schemas import Message, Token

router = APIRouter(prefix="/auth", tags=["auth"])

LOG_IN_ERRORS: Responses = {
    status.HTTP_400_BAD_REQUEST: {"model": Message, "description": "Body not readable"},
    status.HTTP_401_UNAUTHORIZED: {"model": Message, "description": "Incorrect email or password"},
    413: {"model": Message, "description": "Body too large"},
    **UNAVAILABLE_RESPONSE,
}


@router.post("/token", responses=LOG_IN_ERRORS)
def log_in(form: Annotated[OAuth2PasswordRequestForm, Depends()], auth: AuthServiceDep) -> Token:
    """`username` is the email. Plain `def`: verifying the password runs in a worker thread."""
    return Token(access_token=auth.log_in(form.username, form.password))
