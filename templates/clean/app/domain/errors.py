"""Errors the business rules and the ports raise. The API layer maps each kind to an HTTP
status."""


class DomainError(Exception):
    """Base class of every error raised by the domain and the use cases."""


class NotFoundError(DomainError):
    """The requested object does not exist."""


class ConflictError(DomainError):
    """The change clashes with an object that exists."""


class AuthenticationError(DomainError):
    """The caller is not who it needs to be: no credentials, or ones that do not hold."""


class ItemNotFound(NotFoundError):
    def __init__(self, item_id: int) -> None:
        super().__init__(f"Item {item_id} not found")
        self.item_id = item_id


class ItemAlreadyExists(ConflictError):
    def __init__(self, name: str) -> None:
        super().__init__(f"An item named {name!r} already exists")
        self.name = name


class EmailAlreadyRegistered(ConflictError):
    def __init__(self) -> None:
        # The email is not repeated: the answer tells the caller nothing it did not send.
        super().__init__("Email already registered")


class NotAuthenticated(AuthenticationError):
    def __init__(self) -> None:
        super().__init__("Not authenticated")


class InvalidCredentials(AuthenticationError):
    """An unknown email or a wrong password: the same error for both, so that an answer
    never tells which emails have an account."""

    def __init__(self) -> None:
        super().__init__("Incorrect email or password")


class InvalidToken(AuthenticationError):
    """An access token that is malformed, forged, expired, or names no user."""

    def __init__(self) -> None:
        super().__init__("Could not validate credentials")


class StorageUnavailable(Exception):
    """The storage behind a port is down, unreachable or failing: the request may succeed
    later, unchanged. Any port method can raise it. The message says what failed."""
