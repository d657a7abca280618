"""The app's life: importing it opens nothing, the first run needs no set-up, and
readiness tells when the database is gone."""

import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest
from fastapi.testclient import TestClient

from app.core.settings import Settings
from app.main import create_app
from tests.conftest import make_settings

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
    for name in ("APP_NAME", "DATABASE_URL", "CORS_ORIGINS", "LOG_LEVEL", "AUTO_MIGRATE"):
        monkeypatch.delenv(name, raising=False)
    with TestClient(create_app(Settings())) as client:
        response = client.post("/items", json={"name": "first", "price": "1.00"})
        assert response.status_code == 201, response.text
    assert (tmp_path / "app.db").is_file()
    # A second start finds the schema in place and the item still there.
    with TestClient(create_app(Settings())) as client:
        assert [item["name"] for item in client.get("/items").json()] == ["first"]


def test_readiness_is_503_when_the_database_is_unreachable(tmp_path: Path) -> None:
    url = f"sqlite:///{tmp_path / 'missing' / 'app.db'}"
    app = create_app(make_settings(url, auto_migrate=False))
    with TestClient(app) as client:
        assert client.get("/health").status_code == 200
        response = client.get("/health/ready")
        assert response.status_code == 503
        assert response.json() == {"detail": "database unreachable"}


def test_without_auto_migrate_the_schema_is_left_alone(database_url: str) -> None:
    app = create_app(make_settings(database_url, auto_migrate=False))
    with TestClient(app, raise_server_exceptions=False) as client:
        assert client.get("/health/ready").status_code == 200
        assert client.get("/items").status_code == 500


def test_log_level_comes_from_settings(database_url: str) -> None:
    root = logging.getLogger()
    before = root.level
    try:
        with TestClient(create_app(make_settings(database_url, log_level="ERROR"))):
            assert root.level == logging.ERROR
    finally:
        root.setLevel(before)
