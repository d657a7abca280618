"""The repository ports in dicts: no database, nothing kept across restarts.

FastAPI runs plain `def` routes on a thread pool, so requests reach these objects from
several threads at once; one lock per repository makes each operation atomic.
"""

import dataclasses
import threading

from app.core.model import (
    UNSET,
    EmailAlreadyRegistered,
    Item,
    ItemAlreadyExists,
    ItemChanges,
    ItemPage,
    NewItem,
    NewUser,
    User,
)
from app.core.ports import ItemRepository, UserRepository


class InMemoryItemRepository(ItemRepository):
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._items: dict[int, Item] = {}
        self._names: set[str] = set()
        self._next_id = 1

    def add(self, item: NewItem) -> Item:
        with self._lock:
            if item.name in self._names:
                raise ItemAlreadyExists(item.name)
            stored = Item(
                id=self._next_id,
                name=item.name,
                price_cents=item.price_cents,
                owner_id=item.owner_id,
                description=item.description,
            )
            self._items[stored.id] = stored
            self._names.add(stored.name)
            self._next_id += 1
            return stored

    def get(self, item_id: int) -> Item | None:
        with self._lock:
            return self._items.get(item_id)

    def list_items(self, offset: int, limit: int) -> ItemPage:
        with self._lock:
            # Ids only grow, so insertion order is id order.
            items = list(self._items.values())[offset : offset + limit]
            return ItemPage(items=items, total=len(self._items))

    def update(self, item_id: int, owner_id: int, changes: ItemChanges) -> Item | None:
        with self._lock:
            item = self._items.get(item_id)
            if item is None or item.owner_id != owner_id:
                return None
            updated = item
            if changes.name is not UNSET and changes.name != item.name:
                if changes.name in self._names:
                    raise ItemAlreadyExists(changes.name)
                updated = dataclasses.replace(updated, name=changes.name)
            if changes.price_cents is not UNSET:
                updated = dataclasses.replace(updated, price_cents=changes.price_cents)
            if changes.description is not UNSET:
                updated = dataclasses.replace(updated, description=changes.description)
            self._names.discard(item.name)
            self._names.add(updated.name)
            self._items[item_id] = updated
            return updated

    def delete(self, item_id: int, owner_id: int) -> bool:
        with self._lock:
            item = self._items.get(item_id)
            if item is None or item.owner_id != owner_id:
                return False
            del self._items[item_id]
            self._names.discard(item.name)
            return True


class InMemoryUserRepository(UserRepository):
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._users: dict[int, User] = {}
        self._by_email: dict[str, User] = {}
        self._next_id = 1

    def add(self, user: NewUser) -> User:
        with self._lock:
            if user.email in self._by_email:
                raise EmailAlreadyRegistered
            stored = User(id=self._next_id, email=user.email, password_hash=user.password_hash)
            self._users[stored.id] = stored
            self._by_email[stored.email] = stored
            self._next_id += 1
            return stored

    def get(self, user_id: int) -> User | None:
        with self._lock:
            return self._users.get(user_id)

    def get_by_email(self, email: str) -> User | None:
        with self._lock:
            return self._by_email.get(email)
