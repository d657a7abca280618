import logging
from collections.abc import Iterator
from decimal import Decimal
from typing import Annotated, Any

import pytest
from fastapi import Body
from fastapi.testclient import TestClient

from app.main import create_app
from app.settings import LogLevel, Settings
from tests.conftest import IsolatedSettings


def test_health(client: TestClient) -> None:
    response = client.get("/health")
    assert response.status_code == 200
    assert response.json() == {"status": "ok"}


@pytest.mark.parametrize(
    ("params", "message"),
    [
        ({}, "Hello, world!"),
        ({"name": "Ada"}, "Hello, Ada!"),
        ({"name": "Zoë 🙂"}, "Hello, Zoë 🙂!"),
        ({"name": "x" * 50}, f"Hello, {'x' * 50}!"),
    ],
)
def test_hello(client: TestClient, params: dict[str, str], message: str) -> None:
    response = client.get("/hello", params=params)
    assert response.status_code == 200
    assert response.json() == {"message": message, "service": "Test API"}


@pytest.mark.parametrize(
    ("name", "error_type"),
    [("", "string_too_short"), ("x" * 51, "string_too_long")],
)
def test_hello_rejects_a_bad_name(client: TestClient, name: str, error_type: str) -> None:
    response = client.get("/hello", params={"name": name})
    assert response.status_code == 422
    [error] = response.json()["detail"]
    # The rejected input and the error context stay out of the answer.
    assert set(error) == {"type", "loc", "msg"}
    assert error["type"] == error_type
    assert error["loc"] == ["query", "name"]


@pytest.mark.parametrize("amount", ["1e400", "-1e400", "NaN"])
def test_a_validation_error_on_a_value_json_cannot_hold_still_answers_422(
    settings: Settings, amount: str
) -> None:
    # pydantic keeps the rejected value (here inf or NaN) in the error, and JSON has no
    # spelling for it; the handler must still answer.
    app = create_app(settings)

    @app.post("/amounts")
    async def add_amount(
        amount: Annotated[Decimal, Body(embed=True, max_digits=12, decimal_places=2)],
    ) -> dict[str, Any]:
        return {"amount": amount}

    with TestClient(app) as client:
        response = client.post(
            "/amounts",
            content='{"amount": ' + amount + "}",
            headers={"content-type": "application/json"},
        )
    assert response.status_code == 422
    assert response.json()["detail"][0]["loc"] == ["body", "amount"]


def chunks(size: int) -> Iterator[bytes]:
    """A JSON body of about SIZE bytes sent without a Content-Length (chunked)."""
    yield b'{"amount": "'
    for _ in range(size // 1024):
        yield b"1" * 1024
    yield b'"}'


@pytest.mark.parametrize(
    ("content", "status"),
    [
        pytest.param(b'{"amount": "1.5"}', 200, id="small"),
        pytest.param(b'{"amount": "' + b"1" * 2048 + b'"}', 413, id="content-length"),
        pytest.param(chunks(4096), 413, id="chunked"),
    ],
)
def test_bodies_over_the_limit_are_refused_before_they_are_read(
    content: bytes | Iterator[bytes], status: int
) -> None:
    app = create_app(IsolatedSettings(max_body_bytes=1024))

    @app.post("/amounts")
    async def amounts(amount: Annotated[str, Body(embed=True)]) -> dict[str, int]:
        return {"length": len(amount)}

    with TestClient(app) as client:
        response = client.post(
            "/amounts", content=content, headers={"content-type": "application/json"}
        )
    assert response.status_code == status
    if status == 413:
        assert response.json() == {"detail": "Request body too large"}


@pytest.mark.parametrize(
    ("page", "asset"),
    [("/docs", "swagger-ui-bundle.js"), ("/redoc", "redoc.standalone.js")],
)
def test_the_documentation_pages_load_their_assets_from_the_app(
    client: TestClient, page: str, asset: str
) -> None:
    html = client.get(page).text
    assert "cdn." not in html
    path = next(part for part in html.split('"') if part.endswith(asset))
    response = client.get(path)
    assert response.status_code == 200
    assert response.headers["content-type"].startswith(
        ("text/javascript", "application/javascript")
    )


def test_title_comes_from_settings(client: TestClient) -> None:
    assert client.get("/openapi.json").json()["info"]["title"] == "Test API"


@pytest.mark.parametrize(
    ("cors_origins", "origin", "allowed"),
    [
        ([], "https://a.example", None),
        (["https://a.example"], "https://a.example", "https://a.example"),
        (["https://a.example"], "https://b.example", None),
    ],
)
def test_cors_allows_only_the_configured_origins(
    cors_origins: list[str], origin: str, allowed: str | None
) -> None:
    app = create_app(IsolatedSettings(cors_origins=cors_origins))
    with TestClient(app) as client:
        response = client.options(
            "/hello",
            headers={"origin": origin, "access-control-request-method": "GET"},
        )
    assert response.headers.get("access-control-allow-origin") == allowed


@pytest.mark.parametrize(
    ("log_level", "logged"),
    [
        ("DEBUG", ["Logged API started", "a debug record", "Logged API stopped"]),
        ("INFO", ["Logged API started", "Logged API stopped"]),
        ("WARNING", []),
    ],
)
def test_lifespan_sets_the_log_level(
    caplog: pytest.LogCaptureFixture, log_level: LogLevel, logged: list[str]
) -> None:
    app = create_app(IsolatedSettings(app_name="Logged API", log_level=log_level))
    with TestClient(app):
        logging.getLogger("app.routes").debug("a debug record")
    assert [r.getMessage() for r in caplog.records if r.name.startswith("app")] == logged


def test_module_app_serves_with_the_defaults() -> None:
    from app.main import app

    with TestClient(app) as client:
        assert client.get("/health").status_code == 200
