"""Use cases for users: sign up, log in, and who is calling."""

from app.domain.entities import NewUser, User
from app.domain.errors import IncorrectCredentials, InvalidToken
from app.domain.ports import PasswordHasher, TokenService, UserRepository


class UserService:
    def __init__(self, users: UserRepository, passwords: PasswordHasher) -> None:
        self._users = users
        self._passwords = passwords

    async def sign_up(self, email: str, password: str) -> User:
        # Lower-cased, so that Ada@Example.com and ada@example.com are one account; the
        # unique email decides between two sign-ups at once.
        password_hash = await self._passwords.hash(password)
        return await self._users.add(NewUser(email=email.lower(), password_hash=password_hash))


class AuthService:
    def __init__(
        self,
        users: UserRepository,
        passwords: PasswordHasher,
        tokens: TokenService,
        dummy_hash: str,
    ) -> None:
        self._users = users
        self._passwords = passwords
        self._tokens = tokens
        # The hash of a password nobody knows. An unknown email is checked against it, so
        # that it takes as long to refuse as a wrong password: timing tells nothing.
        self._dummy_hash = dummy_hash

    async def log_in(self, email: str, password: str) -> str:
        """An access token for the user with this email and password."""
        user = await self._users.get_by_email(email.lower())
        if user is None:
            await self._passwords.verify(password, self._dummy_hash)
            raise IncorrectCredentials
        if not await self._passwords.verify(password, user.password_hash):
            raise IncorrectCredentials
        return self._tokens.token_for(user.id)

    async def current_user(self, token: str) -> User:
        """The user the token names; InvalidToken if it is not valid or the user is gone."""
        user = await self._users.get(self._tokens.user_id(token))
        if user is None:
            raise InvalidToken
        return user
