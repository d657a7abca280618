"""The TokenService port on PyJWT: HS256-signed JWTs naming the user in `sub`."""

import re
import time
from collections.abc import Callable

import jwt

from app.core.model import InvalidToken
from app.core.ports import TokenService

ALGORITHM = "HS256"
# User ids are 32-bit signed integers in every database the app supports.
MAX_USER_ID = 2_147_483_647
USER_ID = re.compile(r"[1-9][0-9]{0,9}")


class JwtTokenService(TokenService):
    def __init__(
        self, key: str, lifetime_minutes: int, clock: Callable[[], float] = time.time
    ) -> None:
        self._key = key
        self._lifetime_seconds = lifetime_minutes * 60
        self._clock = clock

    def create(self, user_id: int) -> str:
        signed_at = int(self._clock())
        claims = {"sub": str(user_id), "iat": signed_at, "exp": signed_at + self._lifetime_seconds}
        # The ignores: PyJWT's key types name cryptography's, which is not installed (only
        # HMAC is used), and pyright reports them as unknown.
        return jwt.encode(claims, self._key, algorithm=ALGORITHM)  # pyright: ignore[reportUnknownMemberType]

    def user_id(self, token: str) -> int:
        try:
            # The algorithm is pinned: a token's own header never chooses it, so neither
            # `none` nor a public-key algorithm fed our secret can pass.
            claims = jwt.decode(  # pyright: ignore[reportUnknownMemberType]
                token,
                self._key,
                algorithms=[ALGORITHM],
                options={"require": ["exp", "iat", "sub"]},
            )
        except jwt.PyJWTError:
            raise InvalidToken from None
        subject = claims["sub"]
        if not isinstance(subject, str) or not USER_ID.fullmatch(subject):
            raise InvalidToken
        user_id = int(subject)
        if user_id > MAX_USER_ID:
            raise InvalidToken
        return user_id
