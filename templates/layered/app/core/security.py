"""Password hashes and access tokens: the only module that uses pwdlib and PyJWT.

Passwords are kept as Argon2id hashes (pwdlib's recommended settings). An access token is a
JWT signed with HS256 by the app's signing key, naming the user by id in `sub`; it is valid
until `exp`, and nothing is stored for it on the server.
"""

import re
from datetime import UTC, datetime, timedelta
from typing import Protocol

import jwt
from pwdlib import PasswordHash

ALGORITHM = "HS256"
# User ids are 32-bit integers on PostgreSQL: 1 to 2**31 - 1, written in ASCII digits.
MAX_USER_ID = 2**31 - 1
_USER_ID = re.compile(r"[1-9][0-9]{0,9}")


class PasswordHasher(Protocol):
    """What the app needs of a password hasher; pwdlib's PasswordHash is one."""

    def hash(self, password: str) -> str: ...

    def verify(self, password: str, hash: str) -> bool: ...


def default_password_hasher() -> PasswordHasher:
    """Argon2id at pwdlib's recommended cost: slow on purpose, against guessing."""
    return PasswordHash.recommended()


class InvalidTokenError(Exception):
    """The token is malformed, forged, expired or names no possible user."""


class TokenService:
    """Makes and reads the app's access tokens."""

    def __init__(self, key: str, lifetime: timedelta) -> None:
        self._key = key
        self.lifetime = lifetime

    def create(self, user_id: int) -> str:
        now = datetime.now(UTC)
        claims = {"sub": str(user_id), "iat": now, "exp": now + self.lifetime}
        # PyJWT's key types name cryptography's, which this app does not install: pyright
        # sees them as unknown.
        return jwt.encode(claims, self._key, algorithm=ALGORITHM)  # pyright: ignore[reportUnknownMemberType]

    def user_id(self, token: str) -> int:
        """The id the token was made for; InvalidTokenError for any token this app did not
        sign, or signed and expired."""
        try:
            # The one algorithm pinned: the token's own header cannot pick `none`, another
            # HMAC, or a public-key algorithm that would take our secret for a public key.
            claims = jwt.decode(  # pyright: ignore[reportUnknownMemberType]
                token,
                self._key,
                algorithms=[ALGORITHM],
                options={"require": ["exp", "iat", "sub"]},
            )
        except jwt.InvalidTokenError as error:
            raise InvalidTokenError(type(error).__name__) from None
        subject = claims["sub"]
        if not isinstance(subject, str) or not _USER_ID.fullmatch(subject):
            raise InvalidTokenError("sub is not a user id")
        user_id = int(subject)
        if user_id > MAX_USER_ID:
            raise InvalidTokenError("sub is not a user id")
        return user_id
