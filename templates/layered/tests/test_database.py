"""The database as the server meets it: SQLite's settings, an outage, a PostgreSQL database
that is not UTF8."""

import logging
import shutil
import uuid
from pathlib import Path

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import create_engine, make_url, text

from app.core.db import create_db_engine
from app.core.startup import StartupError
from tests.conftest import TEST_DATABASE_URL, log_in, make_app, make_settings, sign_up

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
    body = {"name": "widget", "price": "1.00"}
    login = {"username": "ada@example.com", "password": "correct-horse-battery"}
    # (method, url, JSON body, form body): every route that needs the database. With a valid
    # token, the look-up of its user is what fails.
    requests: list[tuple[str, str, object, dict[str, str] | None]] = [
        ("GET", "/health/ready", None, None),
        ("POST", "/users", {"email": "bob@example.com", "password": "12345678"}, None),
        ("POST", "/auth/token", None, login),
        ("GET", "/users/me", None, None),
        ("POST", "/items", body, None),
        ("GET", "/items", None, None),
        ("GET", "/items/1", None, None),
        ("PATCH", "/items/1", {"price": "2.00"}, None),
        ("DELETE", "/items/1", None, None),
    ]
    with TestClient(make_app(settings)) as client:
        sign_up(client, "ada@example.com")
        headers = log_in(client, "ada@example.com")
        assert client.post("/items", json=body, headers=headers).status_code == 201
        kept = shutil.copytree(directory, tmp_path / "kept")
        # The database goes away: its directory is gone and pooled connections are dropped.
        shutil.rmtree(directory)
        client.app.state.database.dispose()  # type: ignore[attr-defined]
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="app"):
            for method, url, json, form in requests:
                response = client.request(method, url, json=json, data=form, headers=headers)
                assert (response.status_code, response.json()) == (503, UNAVAILABLE), url
            assert client.get("/health").status_code == 200
        warnings = [record.getMessage() for record in caplog.records]
        assert len(warnings) == len(requests)
        assert all("OperationalError (sqlite3.OperationalError)" in line for line in warnings)
        assert all(record.exc_info is None for record in caplog.records)

        kept.rename(directory)
        assert client.get("/health/ready").status_code == 200
        assert client.get("/items/1").json()["name"] == "widget"
        assert client.get("/users/me", headers=headers).status_code == 200


@pytest.mark.skipif(not TEST_DATABASE_URL, reason="needs a PostgreSQL server (TEST_DATABASE_URL)")
def test_a_postgresql_database_not_in_utf8_stops_the_start_up() -> None:
    # What a default initdb makes on a system without a UTF-8 locale.
    name = f"test_ascii_{uuid.uuid4().hex}"
    admin = create_engine(TEST_DATABASE_URL, isolation_level="AUTOCOMMIT")
    try:
        with admin.connect() as connection:
            connection.execute(
                text(
                    f"CREATE DATABASE {name} ENCODING 'SQL_ASCII' TEMPLATE template0"
                    " LC_COLLATE 'C' LC_CTYPE 'C'"
                )
            )
        url = make_url(TEST_DATABASE_URL).set(database=name).render_as_string(hide_password=False)
        settings = make_settings(url, auto_migrate=True)
        expected = r"^Database encoding is SQL_ASCII; the app needs UTF8$"
        with pytest.raises(StartupError, match=expected), TestClient(make_app(settings)):
            pass
    finally:
        with admin.connect() as connection:
            connection.execute(text(f"DROP DATABASE IF EXISTS {name}"))
        admin.dispose()
