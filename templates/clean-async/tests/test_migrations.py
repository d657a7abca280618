"""The schema comes from the migrations: they must build what the models declare."""

import importlib
from pathlib import Path

import httpx
import pytest
from alembic import command
from alembic.autogenerate import compare_metadata
from alembic.migration import MigrationContext
from sqlalchemy import Connection, inspect
from sqlalchemy.pool import NullPool

import app.main
from app.core.settings import Settings
from app.infrastructure.database import create_engine
from app.infrastructure.migrations import alembic_config, upgrade_to_head
from app.infrastructure.models import Base
from tests.conftest import bearer, log_in, make_app, sign_up

pytestmark = pytest.mark.anyio


def differences(connection: Connection) -> list[object]:
    diff: list[object] = compare_metadata(MigrationContext.configure(connection), Base.metadata)
    return diff


def downgrade_to_base(connection: Connection) -> None:
    config = alembic_config()
    config.attributes["connection"] = connection
    command.downgrade(config, "base")


def table_names(connection: Connection) -> set[str]:
    return set(inspect(connection).get_table_names())


async def test_models_and_migrations_agree(database_url: str) -> None:
    engine = create_engine(database_url, poolclass=NullPool)
    try:
        await upgrade_to_head(engine)
        async with engine.connect() as connection:
            assert await connection.run_sync(differences) == []
            assert await connection.run_sync(table_names) == {"alembic_version", "users", "items"}
    finally:
        await engine.dispose()


async def test_downgrade_then_upgrade_again(database_url: str) -> None:
    engine = create_engine(database_url, poolclass=NullPool)
    try:
        await upgrade_to_head(engine)
        async with engine.begin() as connection:
            await connection.run_sync(downgrade_to_base)
        async with engine.connect() as connection:
            assert await connection.run_sync(table_names) == {"alembic_version"}
        await upgrade_to_head(engine)
        await upgrade_to_head(engine)
        async with engine.connect() as connection:
            assert await connection.run_sync(differences) == []
    finally:
        await engine.dispose()


async def test_first_run_needs_no_set_up(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    for name in Settings.model_fields:
        monkeypatch.delenv(name.upper(), raising=False)
    monkeypatch.chdir(tmp_path)
    app = make_app(Settings())
    async with app.router.lifespan_context(app):
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            await sign_up(client, "ada@example.com")
            auth = bearer(await log_in(client, "ada@example.com"))
            item = {"name": "first", "price": "1.00"}
            response = await client.post("/items", json=item, headers=auth)
    assert response.status_code == 201, response.text
    assert (tmp_path / "app.db").is_file()
    # The signing key was made for this project, readable by its owner only.
    assert (tmp_path / ".secret_key").stat().st_mode & 0o777 == 0o600


def test_importing_the_app_opens_nothing(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    # Runs the module's code again, in an empty directory: no database file may appear.
    monkeypatch.chdir(tmp_path)
    importlib.reload(app.main)
    assert list(tmp_path.iterdir()) == []
