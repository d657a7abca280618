"""TokenService on PyJWT: HS256 access tokens that name a user by id.

A token is accepted only if it is signed with HS256 and this app's key (no `alg: none`, no
other algorithm, whatever its header says), carries `sub`, `iat` and `exp`, has not
expired, and names a user id in the range of the users table.
"""

# PyJWT's key types name the classes of `cryptography`, which HS256 does not need and this
# project does not install: pyright sees them as unknown, in this file alone.
# pyright: reportUnknownMemberType=false

import re
from datetime import UTC, datetime, timedelta

import jwt

from app.domain.errors import InvalidToken

ALGORITHM = "HS256"
# Ids are 32-bit on every database; a decimal of up to ten digits without a leading zero.
MAX_USER_ID = 2_147_483_647
_USER_ID = re.compile(r"[1-9][0-9]{0,9}")


class JwtTokenService:
    def __init__(self, key: str, lifetime: timedelta) -> None:
        self._key = key
        self._lifetime = lifetime

    def issue(self, user_id: int) -> str:
        now = datetime.now(UTC)
        claims = {"sub": str(user_id), "iat": now, "exp": now + self._lifetime}
        return jwt.encode(claims, self._key, algorithm=ALGORITHM)

    def user_id(self, token: str) -> int:
        try:
            claims = jwt.decode(
                token,
                self._key,
                algorithms=[ALGORITHM],
                options={"require": ["exp", "iat", "sub"]},
            )
        except jwt.InvalidTokenError:
            # Never logged nor echoed: the token is a credential.
            raise InvalidToken from None
        subject = claims["sub"]
        if not isinstance(subject, str) or not _USER_ID.fullmatch(subject):
            raise InvalidToken
        user_id = int(subject)
        if user_id > MAX_USER_ID:
            raise InvalidToken
        return user_id
