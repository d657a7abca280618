"""The database as the server meets it: SQLite's settings for a server, an outage."""

import logging
import shutil
from pathlib import Path

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import text

from app.core.db import create_db_engine
from app.main import create_app
from tests.conftest import TEST_DATABASE_URL, make_settings

UNAVAILABLE = {"detail": "Database unavailable"}


@pytest.mark.parametrize(
    ("url", "journal_mode"),
    [("sqlite:///{tmp}/app.db", "wal"), ("sqlite://", "memory")],
    ids=["file", "memory"],
)
def test_sqlite_connections_are_set_up_for_a_server(
    tmp_path: Path, url: str, journal_mode: str
) -> None:
    engine = create_db_engine(url.format(tmp=tmp_path))
    try:
        with engine.connect() as connection:
            found = [
                connection.execute(text(f"PRAGMA {name}")).scalar_one()
                for name in ("journal_mode", "synchronous", "foreign_keys", "busy_timeout")
            ]
    finally:
        engine.dispose()
    # synchronous 1 is NORMAL.
    assert found == [journal_mode, 1, 1, 30000]


@pytest.mark.skipif(bool(TEST_DATABASE_URL), reason="takes a SQLite database away")
def test_database_outage_is_503_and_service_resumes(
    tmp_path: Path, caplog: pytest.LogCaptureFixture
) -> None:
    directory = tmp_path / "data"
    directory.mkdir()
    settings = make_settings(f"sqlite:///{directory / 'app.db'}", auto_migrate=True)
    requests = [
        ("GET", "/health/ready"),
        ("POST", "/items"),
        ("GET", "/items"),
        ("GET", "/items/1"),
        ("DELETE", "/items/1"),
    ]
    body = {"name": "widget", "price": "1.00"}
    with TestClient(create_app(settings)) as client:
        assert client.post("/items", json=body).status_code == 201
        kept = shutil.copytree(directory, tmp_path / "kept")
        # The database goes away: its directory is gone and pooled connections are dropped.
        shutil.rmtree(directory)
        client.app.state.database.dispose()  # type: ignore[attr-defined]
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="app"):
            for method, url in requests:
                response = client.request(method, url, json=body if method == "POST" else None)
                assert (response.status_code, response.json()) == (503, UNAVAILABLE), url
            assert client.get("/health").status_code == 200
        warnings = [record.getMessage() for record in caplog.records]
        assert len(warnings) == len(requests)
        assert all("OperationalError (sqlite3.OperationalError)" in line for line in warnings)
        assert all(record.exc_info is None for record in caplog.records)

        kept.rename(directory)
        assert client.get("/health/ready").status_code == 200
        assert client.get("/items/1").json()["name"] == "widget"
