"""The HTTP API end to end, in process, against a real database."""

import time
from collections.abc import AsyncIterator
from typing import Any

import httpx
import pytest
from starlette.types import Message

from app.core.settings import Settings
from app.core.startup import StartupAborted
from tests.conftest import (
    PASSWORD,
    bearer,
    log_in,
    make_app,
    settings_for,
    sign_up,
    signed,
)

pytestmark = pytest.mark.anyio

WIDGET = {"name": "widget", "description": "a small part", "price": "2.50"}


async def create(client: httpx.AsyncClient, auth: dict[str, str], **fields: Any) -> dict[str, Any]:
    response = await client.post("/items", json={**WIDGET, **fields}, headers=auth)
    assert response.status_code == 201, response.text
    body: dict[str, Any] = response.json()
    return body


async def listed(client: httpx.AsyncClient) -> list[dict[str, Any]]:
    response = await client.get("/items", params={"limit": 100})
    assert response.status_code == 200, response.text
    items: list[dict[str, Any]] = response.json()["items"]
    return items


async def test_health_and_readiness(client: httpx.AsyncClient) -> None:
    for url in ("/health", "/health/ready"):
        response = await client.get(url)
        assert response.status_code == 200
        assert response.json() == {"status": "ok"}


# Nothing listens on port 1: the connection is refused at once.
UNREACHABLE = "postgresql+psycopg://nobody:secret@127.0.0.1:1/none"
UNAVAILABLE = {"detail": "Database unavailable"}


@pytest.fixture
async def unreachable_client() -> AsyncIterator[httpx.AsyncClient]:
    """A client of an app whose database went away: started without migrations, it has not
    connected yet; the first request that needs the database finds it unreachable."""
    app = make_app(settings_for(database_url=UNREACHABLE, auto_migrate=False))
    async with app.router.lifespan_context(app):
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            yield client


def token_for_user_1() -> dict[str, str]:
    """A valid token, made as the app makes them: the request gets as far as the database."""
    now = int(time.time())
    claims = {"sub": "1", "iat": now, "exp": now + 60}
    return bearer(signed(claims))


@pytest.mark.parametrize(
    ("method", "url", "body"),
    [
        ("GET", "/health/ready", None),
        ("GET", "/items", None),
        ("GET", "/items/1", None),
        ("POST", "/items", WIDGET),
        ("PATCH", "/items/1", {"price": "1.00"}),
        ("DELETE", "/items/1", None),
        ("POST", "/users", {"email": "ada@example.com", "password": PASSWORD}),
        ("GET", "/users/me", None),
        ("POST", "/auth/token", {"username": "ada@example.com", "password": PASSWORD}),
    ],
)
async def test_unreachable_database_is_503_with_one_body(
    unreachable_client: httpx.AsyncClient,
    caplog: pytest.LogCaptureFixture,
    method: str,
    url: str,
    body: dict[str, str] | None,
) -> None:
    form = url == "/auth/token"
    response = await unreachable_client.request(
        method,
        url,
        json=None if form else body,
        data=body if form else None,
        headers=token_for_user_1(),
    )
    assert response.status_code == 503
    assert response.content == b'{"detail":"Database unavailable"}'
    warnings = [record for record in caplog.records if record.levelname == "WARNING"]
    assert len(warnings) == 1
    assert "OperationalError" in warnings[0].getMessage()
    assert warnings[0].exc_info is None
    assert "secret" not in caplog.text
    assert (await unreachable_client.get("/health")).json() == {"status": "ok"}


async def test_start_up_stops_with_one_line_when_the_database_is_unreachable(
    caplog: pytest.LogCaptureFixture,
) -> None:
    # The lifespan protocol as a server speaks it: the failure reaches the server without
    # the traceback text it would log under the one line.
    app = make_app(settings_for(database_url=UNREACHABLE))
    sent: list[Message] = []

    async def receive() -> Message:
        return {"type": "lifespan.startup"}

    async def send(message: Message) -> None:
        sent.append(message)

    with pytest.raises(StartupAborted):
        await app({"type": "lifespan", "asgi": {"version": "3.0"}, "state": {}}, receive, send)
    assert sent == [{"type": "lifespan.startup.failed", "message": ""}]
    assert [record.getMessage() for record in caplog.records] == [
        "Database unreachable: postgresql+psycopg://nobody:***@127.0.0.1:1/none"
    ]


LIMIT = 1000


async def _in_chunks(body: bytes) -> AsyncIterator[bytes]:
    for start in range(0, len(body), 100):
        yield body[start : start + 100]


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
async def test_a_body_over_the_limit_is_413_and_stores_nothing(
    settings: Settings, chunked: bool
) -> None:
    app = make_app(settings.model_copy(update={"max_body_bytes": LIMIT}))
    async with app.router.lifespan_context(app):
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            await sign_up(client, "ada@example.com")
            auth = bearer(await log_in(client, "ada@example.com"))
            # Bodies that are not JSON: at the limit, one reaches the app and fails validation.
            for size, status in ((LIMIT, 422), (LIMIT + 1, 413)):
                body = b"x" * size
                response = await client.post(
                    "/items",
                    content=_in_chunks(body) if chunked else body,
                    headers={"content-type": "application/json", **auth},
                )
                assert response.status_code == status
            assert response.content == b'{"detail":"Request body too large"}'
            assert (await client.get("/items")).json()["total"] == 0


# Every route, with the error statuses it documents (422 aside, which FastAPI adds itself).
DOCUMENTED = [
    ("/health/ready", "get", {"503"}),
    ("/users", "post", {"400", "409", "413", "503"}),
    ("/users/me", "get", {"401", "503"}),
    ("/auth/token", "post", {"400", "401", "413", "503"}),
    ("/items", "get", {"503"}),
    ("/items", "post", {"400", "401", "409", "413", "503"}),
    ("/items/{item_id}", "get", {"404", "503"}),
    ("/items/{item_id}", "patch", {"400", "401", "404", "409", "413", "503"}),
    ("/items/{item_id}", "delete", {"401", "404", "503"}),
]


async def test_openapi_documents_every_error_status(client: httpx.AsyncClient) -> None:
    paths = (await client.get("/openapi.json")).json()["paths"]
    message = {"$ref": "#/components/schemas/Message"}
    for path, method, errors in DOCUMENTED:
        responses = paths[path][method]["responses"]
        assert errors <= set(responses), (path, method)
        for status in errors:
            assert responses[status]["content"]["application/json"]["schema"] == message
        if "401" in errors:
            assert "WWW-Authenticate" in responses["401"]["headers"]
    security = (await client.get("/openapi.json")).json()["components"]["securitySchemes"]
    assert security["OAuth2PasswordBearer"]["flows"]["password"]["tokenUrl"] == "auth/token"


@pytest.mark.parametrize(
    ("page", "asset"),
    [("/docs", "swagger-ui-bundle.js"), ("/redoc", "redoc.standalone.js")],
)
async def test_the_documentation_pages_load_their_assets_from_the_app(
    client: httpx.AsyncClient, page: str, asset: str
) -> None:
    html = (await client.get(page)).text
    assert "cdn." not in html
    path = next(part for part in html.split('"') if part.endswith(asset))
    response = await client.get(path)
    assert response.status_code == 200
    assert response.headers["content-type"].startswith(
        ("text/javascript", "application/javascript")
    )


async def test_openapi_title_comes_from_settings(client: httpx.AsyncClient) -> None:
    response = await client.get("/openapi.json")
    assert response.status_code == 200
    assert response.json()["info"]["title"] == "Test API"


async def test_create_get_list_delete(
    client: httpx.AsyncClient, auth: dict[str, str], user_id: int
) -> None:
    created = await create(client, auth)
    assert created == {**WIDGET, "id": created["id"], "owner_id": user_id}
    item_url = f"/items/{created['id']}"

    assert (await client.get(item_url)).json() == created
    second = await create(client, auth, name="gadget", description=None)
    assert second["description"] is None
    assert await listed(client) == [created, second]
    page = await client.get("/items", params={"offset": 1, "limit": 1})
    assert page.json() == {"items": [second], "total": 2, "offset": 1, "limit": 1}

    assert (await client.delete(item_url, headers=auth)).status_code == 204
    assert (await client.get(item_url)).status_code == 404
    assert (await client.delete(item_url, headers=auth)).status_code == 404
    assert (await client.get("/items")).json() == {
        "items": [second],
        "total": 1,
        "offset": 0,
        "limit": 50,
    }


@pytest.mark.parametrize(
    ("sent", "stored"),
    [
        (0, "0.00"),
        ("0.1", "0.10"),
        (12.5, "12.50"),
        ("19.99", "19.99"),
        ("9999999999.99", "9999999999.99"),
        ("1E+2", "100.00"),
    ],
)
async def test_price_is_kept_exactly(
    client: httpx.AsyncClient, auth: dict[str, str], sent: object, stored: str
) -> None:
    created = await create(client, auth, price=sent)
    assert created["price"] == stored
    assert (await client.get(f"/items/{created['id']}")).json()["price"] == stored


async def test_name_is_kept_exactly_as_sent(
    client: httpx.AsyncClient, auth: dict[str, str]
) -> None:
    name = "  Ünïcode ✓ name  "
    created = await create(client, auth, name=name, description="x" * 1000)
    assert (await client.get(f"/items/{created['id']}")).json()["name"] == name


async def test_description_may_be_left_out(client: httpx.AsyncClient, auth: dict[str, str]) -> None:
    response = await client.post("/items", json={"name": "bolt", "price": "0.10"}, headers=auth)
    assert response.status_code == 201, response.text
    assert response.json()["description"] is None


async def test_missing_item_is_404(client: httpx.AsyncClient) -> None:
    response = await client.get("/items/999")
    assert response.status_code == 404
    assert "999" in response.json()["detail"]


async def test_duplicate_name_is_409(client: httpx.AsyncClient, auth: dict[str, str]) -> None:
    await create(client, auth)
    response = await client.post("/items", json={**WIDGET, "price": "3.00"}, headers=auth)
    assert response.status_code == 409
    assert response.json() == {"detail": "An item named 'widget' already exists"}
    assert [item["price"] for item in await listed(client)] == ["2.50"]


# Each: what a PATCH sends, and the fields of the item afterwards (WIDGET before).
PATCHES: dict[str, tuple[dict[str, Any], dict[str, Any]]] = {
    "empty": ({}, WIDGET),
    "price-exact": ({"price": "0.10"}, {**WIDGET, "price": "0.10"}),
    "price-largest": ({"price": "9999999999.99"}, {**WIDGET, "price": "9999999999.99"}),
    "price-number": ({"price": 12.5}, {**WIDGET, "price": "12.50"}),
    "name-only": ({"name": "sprocket"}, {**WIDGET, "name": "sprocket"}),
    "same-name": ({"name": "widget"}, WIDGET),
    "clear-description": ({"description": None}, {**WIDGET, "description": None}),
    "all": (
        {"name": "gear", "description": "new", "price": "1"},
        {"name": "gear", "description": "new", "price": "1.00"},
    ),
}


@pytest.mark.parametrize(("sent", "after"), PATCHES.values(), ids=PATCHES.keys())
async def test_patch_changes_only_what_is_sent(
    client: httpx.AsyncClient,
    auth: dict[str, str],
    sent: dict[str, Any],
    after: dict[str, Any],
) -> None:
    created = await create(client, auth)
    response = await client.patch(f"/items/{created['id']}", json=sent, headers=auth)
    assert response.status_code == 200, response.text
    expected = {**after, "id": created["id"], "owner_id": created["owner_id"]}
    assert response.json() == expected
    assert (await client.get(f"/items/{created['id']}")).json() == expected


BAD_PATCHES: dict[str, object] = {
    "null-name": {"name": None},
    "null-price": {"price": None},
    "empty-name": {"name": ""},
    "negative-price": {"price": "-1"},
    "too-many-places": {"price": "0.001"},
    "too-many-digits": {"price": "10000000000"},
    "long-description": {"description": "d" * 1001},
    "nul-in-name": {"name": "a\x00b"},
    "not-an-object": [1],
}


@pytest.mark.parametrize("sent", BAD_PATCHES.values(), ids=BAD_PATCHES.keys())
async def test_bad_patch_is_422_and_changes_nothing(
    client: httpx.AsyncClient, auth: dict[str, str], sent: object
) -> None:
    created = await create(client, auth)
    response = await client.patch(f"/items/{created['id']}", json=sent, headers=auth)
    assert response.status_code == 422, response.text
    assert (await client.get(f"/items/{created['id']}")).json() == created


async def test_patch_to_a_taken_name_is_409(
    client: httpx.AsyncClient, auth: dict[str, str]
) -> None:
    first = await create(client, auth)
    second = await create(client, auth, name="gadget")
    response = await client.patch(f"/items/{second['id']}", json={"name": "widget"}, headers=auth)
    assert response.status_code == 409
    assert response.json() == {"detail": "An item named 'widget' already exists"}
    assert await listed(client) == [first, second]


async def test_patch_of_a_missing_item_is_404(
    client: httpx.AsyncClient, auth: dict[str, str]
) -> None:
    response = await client.patch("/items/999", json={"price": "1.00"}, headers=auth)
    assert response.status_code == 404
    assert response.json() == {"detail": "Item 999 not found"}


BAD_BODIES = {
    "huge-price": b'{"name": "huge", "price": 1e400}',
    "nan-text": b'{"name": "nan", "price": "NaN"}',
    "infinity-text": b'{"name": "inf", "price": "Infinity"}',
    "negative": b'{"name": "neg", "price": -1}',
    "too-many-digits": b'{"name": "big", "price": 10000000000}',
    "too-many-places": b'{"name": "fine", "price": "1.005"}',
    "text-price": b'{"name": "text", "price": "cheap"}',
    "no-price": b'{"name": "none"}',
    "no-name": b'{"price": 1}',
    "empty-name": b'{"name": "", "price": 1}',
    "long-name": b'{"name": "' + b"x" * 101 + b'", "price": 1}',
    "nul-in-name": b'{"name": "a\\u0000b", "price": 1}',
    "nul-in-description": b'{"name": "a", "description": "\\u0000", "price": 1}',
    "long-description": b'{"name": "a", "description": "' + b"d" * 1001 + b'", "price": 1}',
    "malformed-json": b'{"name": "broken", ',
    "not-an-object": b"[1, 2]",
}


@pytest.mark.parametrize("body", BAD_BODIES.values(), ids=BAD_BODIES.keys())
async def test_bad_body_is_422_and_stores_nothing(
    client: httpx.AsyncClient, auth: dict[str, str], body: bytes
) -> None:
    response = await client.post(
        "/items", content=body, headers={"content-type": "application/json", **auth}
    )
    assert response.status_code == 422, response.text
    for error in response.json()["detail"]:
        assert set(error) == {"type", "loc", "msg"}
    assert await listed(client) == []


async def test_wrong_content_type_is_422(client: httpx.AsyncClient, auth: dict[str, str]) -> None:
    response = await client.post(
        "/items", content=b"name=widget&price=1", headers={"content-type": "text/plain", **auth}
    )
    assert response.status_code == 422
    assert await listed(client) == []


@pytest.mark.parametrize(
    "url",
    [
        "/items/abc",
        "/items/0",
        "/items/2147483648",
        "/items?limit=0",
        "/items?limit=101",
        "/items?offset=-1",
        "/items?offset=2147483648",
    ],
)
async def test_bad_path_or_query_is_422(client: httpx.AsyncClient, url: str) -> None:
    assert (await client.get(url)).status_code == 422


async def test_largest_offset_and_id_are_served(client: httpx.AsyncClient) -> None:
    page = (await client.get("/items", params={"offset": 2147483647})).json()
    assert page == {"items": [], "total": 0, "offset": 2147483647, "limit": 50}
    assert (await client.get("/items/2147483647")).status_code == 404


@pytest.mark.parametrize(("origins", "allowed"), [([], False), (["https://ui.test"], True)])
async def test_cors_follows_the_setting(
    settings: Settings, origins: list[str], allowed: bool
) -> None:
    app = make_app(settings.model_copy(update={"cors_origins": origins}))
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        response = await client.get("/health", headers={"origin": "https://ui.test"})
    assert ("access-control-allow-origin" in response.headers) is allowed
