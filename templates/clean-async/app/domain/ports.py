"""What the use cases need from storage, not how it is done.

Every method is a coroutine: an implementation may wait on a database without holding up
the other requests served by the same event loop.
"""

from typing import Protocol

from app.domain.entities import Item, NewItem


class ItemRepository(Protocol):
    async def add(self, item: NewItem) -> Item:
        """Store a new item and return it with its id.

        Raises ItemAlreadyExists if the name is taken. The check and the insert are one
        step: two concurrent adds of one name never both succeed.
        """
        ...

    async def get(self, item_id: int) -> Item | None:
        """Return the item with this id, or None."""
        ...

    async def list_page(self, offset: int, limit: int) -> list[Item]:
        """Return up to `limit` items in id order, after skipping the first `offset`."""
        ...

    async def delete(self, item_id: int) -> bool:
        """Remove the item; return False if there was none."""
        ...
