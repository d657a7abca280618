"""Start-up, settings and health: what a first run and an operator see."""

import stat
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from anyio import to_thread
from fastapi.testclient import TestClient
from pydantic import SecretStr, ValidationError

from app.core.settings import Settings, get_settings
from app.core.startup import StartupError
from app.main import create_app
from tests.conftest import IsolatedSettings, log_in, make_app, sign_up

SETTING_NAMES = [
    "APP_NAME",
    "DATABASE_URL",
    "CORS_ORIGINS",
    "LOG_LEVEL",
    "AUTO_MIGRATE",
    "MAX_BODY_BYTES",
    "SECRET_KEY",
    "SECRET_KEY_FILE",
    "ACCESS_TOKEN_EXPIRE_MINUTES",
    "ENVIRONMENT",
]


@pytest.fixture
def bare_directory(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """An empty working directory and no settings in the environment, as on a first run."""
    for name in SETTING_NAMES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    get_settings.cache_clear()
    yield tmp_path
    get_settings.cache_clear()


def test_building_the_app_creates_nothing(bare_directory: Path) -> None:
    # What `import app.main` does: the database is made only when the server starts.
    create_app()
    assert list(bare_directory.iterdir()) == []


def test_first_run_needs_no_setup_and_the_key_file_outlives_a_restart(
    bare_directory: Path,
) -> None:
    with TestClient(make_app()) as client:
        sign_up(client, "ada@example.com")
        headers = log_in(client, "ada@example.com")
        response = client.post("/items", json={"name": "first", "price": "1.00"}, headers=headers)
        assert response.status_code == 201, response.text
        assert client.get("/health/ready").status_code == 200
    assert (bare_directory / "app.db").is_file()
    key_file = bare_directory / ".secret_key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    key = key_file.read_bytes()
    # The next start signs with the same key: the token from before still works.
    with TestClient(make_app()) as client:
        assert client.get("/users/me", headers=headers).status_code == 200
    assert key_file.read_bytes() == key


def test_production_with_a_key_writes_no_key_file(bare_directory: Path) -> None:
    settings = Settings(environment="production", secret_key=SecretStr("p" * 32))
    with TestClient(make_app(settings)) as client:
        assert client.get("/health/ready").status_code == 200
    assert not (bare_directory / ".secret_key").exists()


@pytest.mark.parametrize(
    ("settings", "key_file", "message"),
    [
        ({"secret_key": "x" * 31}, None, "SECRET_KEY is shorter than 32 characters"),
        (
            {"environment": "production"},
            None,
            "SECRET_KEY must be set (at least 32 characters) when ENVIRONMENT is production",
        ),
        ({}, b"k" * 31 + b"\n", "The signing key file {key_file} holds fewer than 32 characters"),
        ({}, b"\xff" * 40, "The signing key file {key_file} is not ASCII text"),
        ({}, "directory", "Cannot read the signing key file {key_file}: Is a directory"),
        (
            {"secret_key_file": "missing/key"},
            None,
            "Cannot create the signing key file {key_file}: No such file or directory",
        ),
    ],
    ids=[
        "short key",
        "production without a key",
        "short key file",
        "key file not ASCII",
        "unreadable key file",
        "key file cannot be made",
    ],
)
def test_start_up_refuses_an_unusable_signing_key(
    tmp_path: Path, settings: dict[str, Any], key_file: bytes | str | None, message: str
) -> None:
    path = tmp_path / settings.pop("secret_key_file", ".secret_key")
    if key_file == "directory":
        path.mkdir()
    elif isinstance(key_file, bytes):
        path.write_bytes(key_file)
    options: dict[str, Any] = {"secret_key": None, **settings}
    config = IsolatedSettings(
        database_url=f"sqlite:///{tmp_path}/app.db", secret_key_file=path, **options
    )
    expected = message.format(key_file=path)
    with pytest.raises(StartupError) as raised, TestClient(make_app(config)):
        pass
    assert str(raised.value) == expected
    # Refused before the database is touched.
    assert not (tmp_path / "app.db").exists()


def test_settings_defaults(bare_directory: Path) -> None:
    assert Settings() == Settings(
        app_name="FastAPI app",
        database_url="sqlite:///./app.db",
        cors_origins=[],
        log_level="INFO",
        auto_migrate=True,
        max_body_bytes=1_048_576,
        worker_threads=4,
        secret_key=None,
        secret_key_file=Path(".secret_key"),
        access_token_expire_minutes=30,
        environment="development",
    )


def test_settings_come_from_dotenv_and_the_environment_wins(
    bare_directory: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Unquoted values, as `docker run --env-file` reads them too.
    (bare_directory / ".env").write_text(
        "APP_NAME=My inventory\n"
        "DATABASE_URL=sqlite:///./from-dotenv.db\n"
        'CORS_ORIGINS=["https://a.example"]\n'
        "LOG_LEVEL=DEBUG\n"
        "AUTO_MIGRATE=false\n"
        "MAX_BODY_BYTES=2048\n"
        "WORKER_THREADS=2\n"
        "SECRET_KEY=from-dotenv\n"
        "SECRET_KEY_FILE=/run/key\n"
        "ACCESS_TOKEN_EXPIRE_MINUTES=5\n"
        "ENVIRONMENT=production\n"
        "UNRELATED=ignored\n",
        encoding="utf-8",
    )
    monkeypatch.setenv("DATABASE_URL", "sqlite:///./from-env.db")
    settings = get_settings()
    assert settings.model_dump() == {
        "app_name": "My inventory",
        "database_url": "sqlite:///./from-env.db",
        "cors_origins": ["https://a.example"],
        "log_level": "DEBUG",
        "auto_migrate": False,
        "max_body_bytes": 2048,
        "worker_threads": 2,
        "secret_key": SecretStr("from-dotenv"),
        "secret_key_file": Path("/run/key"),
        "access_token_expire_minutes": 5,
        "environment": "production",
    }
    assert get_settings() is settings


def test_an_empty_secret_key_counts_as_unset(
    bare_directory: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("SECRET_KEY", "")
    assert Settings().secret_key is None


@pytest.mark.parametrize(
    ("typed", "origins"),
    [
        ("https://a.example", ["https://a.example"]),
        ("https://a.example, https://b.example,", ["https://a.example", "https://b.example"]),
        ('["https://a.example", "https://b.example"]', ["https://a.example", "https://b.example"]),
        (" [] ", []),
        ("", []),
    ],
    ids=["one origin", "comma-separated", "JSON list", "empty JSON list", "empty"],
)
def test_cors_origins_accept_the_forms_people_type(
    bare_directory: Path, monkeypatch: pytest.MonkeyPatch, typed: str, origins: list[str]
) -> None:
    monkeypatch.setenv("CORS_ORIGINS", typed)
    assert Settings().cors_origins == origins


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("CORS_ORIGINS", '["https://a.example"'),
        ("MAX_BODY_BYTES", "0"),
        ("LOG_LEVEL", "loud"),
        ("ACCESS_TOKEN_EXPIRE_MINUTES", "0"),
        ("ACCESS_TOKEN_EXPIRE_MINUTES", "525601"),
        ("ENVIRONMENT", "staging"),
    ],
)
def test_bad_settings_are_refused(
    bare_directory: Path, monkeypatch: pytest.MonkeyPatch, name: str, value: str
) -> None:
    monkeypatch.setenv(name, value)
    with pytest.raises(ValidationError, match=name.lower()):
        Settings()


@pytest.mark.parametrize(
    ("origins", "allowed"),
    [([], None), (["https://a.example"], "https://a.example")],
    ids=["off by default", "on when set"],
)
def test_cors_follows_the_setting(
    database_url: str, origins: list[str], allowed: str | None
) -> None:
    settings = IsolatedSettings(database_url=database_url, cors_origins=origins)
    preflight = {"origin": "https://a.example", "access-control-request-method": "GET"}
    with TestClient(make_app(settings)) as client:
        response = client.options("/items", headers=preflight)
    assert response.headers.get("access-control-allow-origin") == allowed


def test_openapi_title_comes_from_settings(client: TestClient) -> None:
    assert client.get("/openapi.json").json()["info"]["title"] == "Test API"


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


def test_health_and_readiness(client: TestClient) -> None:
    assert client.get("/health").json() == {"status": "ok"}
    ready = client.get("/health/ready")
    assert (ready.status_code, ready.json()) == (200, {"status": "ok"})


def test_start_up_with_the_database_unreachable_raises(tmp_path: Path) -> None:
    settings = IsolatedSettings(database_url=f"sqlite:///{tmp_path}/missing/app.db")
    with pytest.raises(StartupError, match=r"^Database unreachable: sqlite:///"):  # noqa: SIM117
        with TestClient(make_app(settings)):
            pass


def test_the_sync_routes_share_the_configured_worker_threads(client: TestClient) -> None:
    # FastAPI's default is 40 threads; under load, more than a few only queue for the GIL.
    assert client.portal is not None
    limiter = client.portal.call(to_thread.current_default_thread_limiter)
    assert limiter.total_tokens == Settings.model_fields["worker_threads"].default
