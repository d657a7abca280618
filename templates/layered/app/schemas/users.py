from typing import Annotated, Literal

from pydantic import AfterValidator, BaseModel, ConfigDict, EmailStr, Field

MAX_EMAIL_LENGTH = 254


def _lower_case(email: str) -> str:
    # Lower-casing can lengthen a string (İ becomes i and a combining dot): check again.
    lowered = email.lower()
    if len(lowered) > MAX_EMAIL_LENGTH:
        raise ValueError(f"Email must be at most {MAX_EMAIL_LENGTH} characters lower-cased")
    return lowered


# Stored and compared lower-cased, so Ada@Example.com and ada@example.com are one account.
Email = Annotated[EmailStr, Field(max_length=MAX_EMAIL_LENGTH), AfterValidator(_lower_case)]
Password = Annotated[str, Field(min_length=8, max_length=128)]


class UserCreate(BaseModel):
    model_config = ConfigDict(extra="forbid")

    email: Email
    password: Password


class UserRead(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    id: int
    email: str


class Token(BaseModel):
    access_token: str
    token_type: Literal["bearer"] = "bearer"
