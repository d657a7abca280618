"""Use cases of authentication: logging in for a token, and the user a token names."""

from app.application.users import normalize_email
from app.domain.entities import User
from app.domain.errors import InvalidCredentials, InvalidToken, NotAuthenticated
from app.domain.ports import PasswordHasher, TokenService, UserRepository


class AuthService:
    def __init__(
        self,
        users: UserRepository,
        hasher: PasswordHasher,
        tokens: TokenService,
        dummy_hash: str,
    ) -> None:
        self._users = users
        self._hasher = hasher
        self._tokens = tokens
        # A hash of no one's password, made once at start-up.
        self._dummy_hash = dummy_hash

    def log_in(self, email: str, password: str) -> str:
        """An access token for the user with this email and password.

        Raises InvalidCredentials for an unknown email and for a wrong password alike. An
        unknown email still costs one verification, against the dummy hash, so neither the
        answer nor its timing tells which emails have an account.
        """
        user = self._users.get_by_email(normalize_email(email))
        password_hash = self._dummy_hash if user is None else user.password_hash
        if not self._hasher.verify(password, password_hash) or user is None:
            raise InvalidCredentials
        return self._tokens.issue(user.id)

    def current_user(self, token: str | None) -> User:
        """The user the token names. None (no credentials sent) raises NotAuthenticated; a
        token that is not valid, or names a user who is gone, raises InvalidToken."""
        if token is None:
            raise NotAuthenticated
        user = self._users.get(self._tokens.user_id(token))
        if user is None:
            raise InvalidToken
        return user
