"""The app's life: importing it opens nothing, the first run needs no set-up, a database
that is gone is answered 503, and one that cannot be reached at start-up, or no usable
signing key, stops the start with one line."""

import logging
import os
import socket
import subprocess
import sys
from datetime import timedelta
from pathlib import Path

import pytest
from anyio import to_thread
from fastapi import FastAPI
from fastapi.testclient import TestClient
from sqlalchemy import create_engine, inspect

from app.core.settings import Settings
from app.core.signing_key import SigningKeyError
from app.infrastructure.database import DatabaseUnusable
from app.infrastructure.jwt_tokens import JwtTokenService
from tests.conftest import PASSWORD, TEST_SECRET_KEY, log_in, make_app, make_settings

ROOT = Path(__file__).resolve().parent.parent


def test_importing_the_app_creates_no_file(tmp_path: Path) -> None:
    # Without the coverage hooks of the test run, which would write their data here.
    env = {name: value for name, value in os.environ.items() if not name.startswith("COV_CORE")}
    env.update(PYTHONPATH=str(ROOT), PYTHONDONTWRITEBYTECODE="1")
    subprocess.run(
        [sys.executable, "-c", "import app.main; app.main.app.openapi()"],
        cwd=tmp_path,
        env=env,
        check=True,
    )
    assert list(tmp_path.iterdir()) == []


def test_first_run_with_default_settings_creates_its_database(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    monkeypatch.chdir(tmp_path)
    for name in (
        "APP_NAME",
        "DATABASE_URL",
        "CORS_ORIGINS",
        "LOG_LEVEL",
        "AUTO_MIGRATE",
        "SECRET_KEY",
        "SECRET_KEY_FILE",
        "ENVIRONMENT",
    ):
        monkeypatch.delenv(name, raising=False)
    with TestClient(make_app(Settings())) as client:
        auth = log_in(client, "ada@example.com")
        response = client.post("/items", json={"name": "first", "price": "1.00"}, headers=auth)
        assert response.status_code == 201, response.text
    assert (tmp_path / "app.db").is_file()
    assert (tmp_path / ".secret_key").stat().st_mode & 0o777 == 0o600
    # A second start finds the schema, the item and the signing key in place: the token of
    # the first run is still good.
    with TestClient(make_app(Settings())) as client:
        assert [item["name"] for item in client.get("/items").json()["items"]] == ["first"]
        assert client.get("/users/me", headers=auth).status_code == 200


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def create_app_without_a_database(url: str) -> FastAPI:
    return make_app(make_settings(url, auto_migrate=False))


def test_an_unreachable_database_is_503_on_every_route_but_liveness(
    tmp_path: Path, caplog: pytest.LogCaptureFixture
) -> None:
    # Without AUTO_MIGRATE nothing connects at start-up: the app starts and says so per request.
    url = f"sqlite:///{tmp_path / 'missing' / 'app.db'}"
    app = create_app_without_a_database(url)
    # A valid token: the user it names cannot be looked up.
    token = JwtTokenService(TEST_SECRET_KEY, timedelta(minutes=5)).issue(1)
    auth = {"Authorization": f"Bearer {token}"}
    item = {"name": "a", "price": "1.00"}
    requests: list[tuple[str, str, dict[str, object]]] = [
        ("GET", "/health/ready", {}),
        ("GET", "/items", {}),
        ("GET", "/items/1", {}),
        ("POST", "/items", {"json": item, "headers": auth}),
        ("PATCH", "/items/1", {"json": item, "headers": auth}),
        ("DELETE", "/items/1", {"headers": auth}),
        ("GET", "/users/me", {"headers": auth}),
        ("POST", "/users", {"json": {"email": "ada@example.com", "password": PASSWORD}}),
        ("POST", "/auth/token", {"data": {"username": "ada@example.com", "password": PASSWORD}}),
    ]
    with TestClient(app) as client:
        assert client.get("/health").status_code == 200
        for method, path, options in requests:
            caplog.clear()
            response = client.request(method, path, **options)  # type: ignore[arg-type]
            assert (response.status_code, response.content) == (
                503,
                b'{"detail":"Database unavailable"}',
            ), (method, path)
            # One line naming the error, no traceback.
            [record] = [r for r in caplog.records if r.levelno >= logging.WARNING]
            assert "OperationalError" in record.getMessage()
            assert record.exc_info is None


def test_start_up_with_the_database_unreachable_fails_in_one_line() -> None:
    # Served, uvicorn logs that line instead of a traceback (tests/test_server.py).
    address = f"127.0.0.1:{free_port()}/app"  # nothing listens on a port just freed
    url = f"postgresql+psycopg://app:s3cret@{address}"
    with pytest.raises(DatabaseUnusable) as raised, TestClient(make_app(make_settings(url))):
        pass
    assert str(raised.value) == f"Database unreachable: postgresql+psycopg://app:***@{address}"


def test_without_auto_migrate_the_schema_is_left_alone(database_url: str) -> None:
    app = make_app(make_settings(database_url, auto_migrate=False))
    with TestClient(app, raise_server_exceptions=False) as client:
        assert client.get("/health/ready").status_code == 200
        assert client.get("/items").status_code >= 500
    engine = create_engine(database_url)
    try:
        assert "items" not in inspect(engine).get_table_names()
    finally:
        engine.dispose()


def test_log_level_comes_from_settings(database_url: str) -> None:
    root = logging.getLogger()
    before = root.level
    try:
        with TestClient(make_app(make_settings(database_url, log_level="ERROR"))):
            assert root.level == logging.ERROR
    finally:
        root.setLevel(before)


@pytest.mark.parametrize(
    ("overrides", "line"),
    [
        ({"secret_key": "too-short"}, "SECRET_KEY is shorter than 32 characters"),
        (
            {"secret_key": None, "environment": "production"},
            "SECRET_KEY must be set (at least 32 characters) when ENVIRONMENT is production",
        ),
    ],
    ids=["short key", "production without a key"],
)
def test_start_up_without_a_usable_signing_key_fails_in_one_line(
    database_url: str, tmp_path: Path, overrides: dict[str, object], line: str
) -> None:
    settings = make_settings(database_url, secret_key_file=tmp_path / "key", **overrides)
    with pytest.raises(SigningKeyError) as raised, TestClient(make_app(settings)):
        pass
    assert str(raised.value) == line
    assert not (tmp_path / "key").exists()


def test_the_sync_routes_share_the_configured_worker_threads(client: TestClient) -> None:
    # FastAPI's default is 40 threads; under load, more than a few only queue for the GIL.
    assert client.portal is not None
    limiter = client.portal.call(to_thread.current_default_thread_limiter)
    assert limiter.total_tokens == Settings.model_fields["worker_threads"].default
