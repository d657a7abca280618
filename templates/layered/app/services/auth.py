"""Logging in and recognising a token's user. Knows nothing of HTTP: it raises errors,
routers and dependencies answer. Passwords and tokens are never logged."""

from app.core.security import InvalidTokenError, PasswordHasher, TokenService
from app.models import User
from app.repositories.users import UserRepository
from app.schemas.users import MAX_EMAIL_LENGTH


class InvalidCredentialsError(Exception):
    """Unknown email or wrong password: one error for both, so the answer tells them apart
    to nobody."""


class InvalidTokenUserError(Exception):
    """The token is not valid, or its user no longer exists."""


class AuthService:
    def __init__(
        self,
        users: UserRepository,
        hasher: PasswordHasher,
        tokens: TokenService,
        dummy_hash: str,
    ) -> None:
        self.users = users
        self.hasher = hasher
        self.tokens = tokens
        # The hash of no one's password, made once at start-up.
        self.dummy_hash = dummy_hash

    def log_in(self, email: str, password: str) -> str:
        """An access token for the user with this email and password."""
        email = email.lower()
        # A name that no stored email can be is not looked up (the database would refuse a
        # NUL), but is answered as any unknown email is.
        possible = len(email) <= MAX_EMAIL_LENGTH and "\x00" not in email
        user = self.users.get_by_email(email) if possible else None
        # An unknown email costs one verification too, against the dummy hash: the time of
        # the answer does not tell which emails have an account.
        verified = self.hasher.verify(password, user.password_hash if user else self.dummy_hash)
        if user is None or not verified:
            raise InvalidCredentialsError
        return self.tokens.create(user.id)

    def current_user(self, token: str) -> User:
        try:
            user_id = self.tokens.user_id(token)
        except InvalidTokenError:
            raise InvalidTokenUserError from None
        user = self.users.get(user_id)
        if user is None:
            raise InvalidTokenUserError
        return user
