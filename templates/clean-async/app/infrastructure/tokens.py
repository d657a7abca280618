"""TokenService on PyJWT: access tokens are JWTs signed with HMAC-SHA256.

The claims are the user's id (`sub`), when the token was made (`iat`) and when it expires
(`exp`). Decoding pins the algorithm, so a token cannot choose its own (`none`, or RS256 with
our key taken for a public key), and requires all three claims.
"""

import re
from datetime import UTC, datetime, timedelta

import jwt

from app.domain.errors import InvalidToken

ALGORITHM = "HS256"
# PyJWT's signatures name cryptography's key types too, which pyright sees as unknown where
# cryptography is not installed (HMAC needs none of it): hence the two ignores below.
# User ids are positive and fit the id column's 32-bit signed integer.
MAX_USER_ID = 2_147_483_647
_USER_ID = re.compile(r"[1-9][0-9]{0,9}")


class JwtTokenService:
    def __init__(self, key: str, lifetime: timedelta) -> None:
        self._key = key
        self._lifetime = lifetime

    def token_for(self, user_id: int) -> str:
        now = datetime.now(UTC)
        claims = {"sub": str(user_id), "iat": now, "exp": now + self._lifetime}
        return jwt.encode(claims, self._key, algorithm=ALGORITHM)  # pyright: ignore[reportUnknownMemberType]

    def user_id(self, token: str) -> int:
        try:
            claims = jwt.decode(  # pyright: ignore[reportUnknownMemberType]
                token,
                self._key,
                algorithms=[ALGORITHM],
                options={"require": ["exp", "iat", "sub"]},
            )
        except jwt.InvalidTokenError:
            raise InvalidToken from None
        subject = claims["sub"]
        if not isinstance(subject, str) or not _USER_ID.fullmatch(subject):
            raise InvalidToken
        user_id = int(subject)
        if user_id > MAX_USER_ID:
            raise InvalidToken
        return user_id
