"""Many requests at once on one event loop: names and emails stay unique, nothing is a 5xx."""

import asyncio
from collections import Counter

import httpx
import pytest

from app.application.items import ItemService
from app.domain.errors import ItemAlreadyExists
from app.infrastructure.memory_item_repository import InMemoryItemRepository
from tests.conftest import PASSWORD

pytestmark = pytest.mark.anyio


async def test_concurrent_creates_over_http(
    client: httpx.AsyncClient, auth: dict[str, str]
) -> None:
    async def post(name: str) -> int:
        response = await client.post("/items", json={"name": name, "price": "1.00"}, headers=auth)
        return response.status_code

    distinct = await asyncio.gather(*(post(f"item-{n}") for n in range(50)))
    assert distinct == [201] * 50

    same = Counter(await asyncio.gather(*(post("contested") for _ in range(20))))
    assert same == {201: 1, 409: 19}

    listed = (await client.get("/items", params={"limit": 100})).json()["items"]
    names = Counter(item["name"] for item in listed)
    assert names == {**{f"item-{n}": 1 for n in range(50)}, "contested": 1}
    assert [item["id"] for item in listed] == sorted(item["id"] for item in listed)


async def test_concurrent_sign_ups_of_one_email(client: httpx.AsyncClient) -> None:
    async def sign_up(email: str) -> int:
        response = await client.post("/users", json={"email": email, "password": PASSWORD})
        return response.status_code

    # The same address in different cases is one account: one wins, the others are 409.
    emails = [f"{'CY' if n % 2 else 'cy'}@example.com" for n in range(10)]
    assert Counter(await asyncio.gather(*(sign_up(email) for email in emails))) == {
        201: 1,
        409: 9,
    }


async def test_concurrent_creates_in_memory() -> None:
    service = ItemService(InMemoryItemRepository())

    async def create(name: str) -> str:
        await asyncio.sleep(0)
        try:
            await service.create(name=name, price_cents=100, owner_id=1)
        except ItemAlreadyExists:
            return "taken"
        return "created"

    outcomes = await asyncio.gather(*(create(f"item-{n % 10}") for n in range(50)))
    assert Counter(outcomes) == {"created": 10, "taken": 40}
    assert sorted(item.name for item in (await service.list_page(limit=100)).items) == sorted(
        f"item-{n}" for n in range(10)
    )
