"""Errors the business rules raise. The API layer maps each kind to an HTTP status."""


class DomainError(Exception):
    """Base class of every error raised by the domain and the use cases."""


class NotFoundError(DomainError):
    """The requested object does not exist."""


class ConflictError(DomainError):
    """The change clashes with an object that exists."""


class AuthenticationError(DomainError):
    """The caller could not be identified: wrong credentials or an unusable token."""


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
        super().__init__("Email already registered")


class IncorrectCredentials(AuthenticationError):
    """Unknown email or wrong password: one answer for both, so that neither is revealed."""

    def __init__(self) -> None:
        super().__init__("Incorrect email or password")


class InvalidToken(AuthenticationError):
    """Expired, forged, malformed, or naming a user that does not exist."""

    def __init__(self) -> None:
        super().__init__("Could not validate credentials")
