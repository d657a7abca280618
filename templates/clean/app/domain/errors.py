"""Errors the business rules and the ports raise. The API layer maps each kind to an HTTP
status."""


class DomainError(Exception):
    """Base class of every error raised by the domain and the use cases."""


class NotFoundError(DomainError):
    """The requested object does not exist."""


class ConflictError(DomainError):
    """The change clashes with an object that exists."""


class ItemNotFound(NotFoundError):
    def __init__(self, item_id: int) -> None:
        super().__init__(f"Item {item_id} not found")
        self.item_id = item_id


class ItemAlreadyExists(ConflictError):
    def __init__(self, name: str) -> None:
        super().__init__(f"An item named {name!r} already exists")
        self.name = name


class StorageUnavailable(Exception):
    """The storage behind a port is down, unreachable or failing: the request may succeed
    later, unchanged. Any port method can raise it. The message says what failed."""
