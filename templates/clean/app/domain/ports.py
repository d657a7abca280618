"""What the use cases need from storage, not how it is done."""

from typing import Protocol

from app.domain.entities import Item, NewItem


class ItemRepository(Protocol):
    def add(self, item: NewItem) -> Item:
        """Store a new item and return it with its id.

        Raises ItemAlreadyExists if the name is taken. The check and the insert are one
        step: two concurrent adds of one name never both succeed.
        """
        ...

    def get(self, item_id: int) -> Item | None:
        """Return the item with this id, or None."""
        ...

    def list_page(self, offset: int, limit: int) -> list[Item]:
        """Return up to `limit` items in id order, after skipping the first `offset`."""
        ...

    def delete(self, item_id: int) -> bool:
        """Remove the item; return False if there was none."""
        ...
