import os
import tempfile
from collections.abc import Iterator
from pathlib import Path

import pytest
from fastapi.testclient import TestClient
from hypothesis.configuration import set_hypothesis_home_dir
from pydantic_settings import SettingsConfigDict

from app.main import create_app
from app.settings import Settings

SETTING_NAMES = ("APP_NAME", "CORS_ORIGINS", "LOG_LEVEL", "MAX_BODY_BYTES")


def pytest_configure(config: pytest.Config) -> None:
    # Hypothesis keeps its caches (Unicode tables, constants) where HYPOTHESIS_STORAGE_DIRECTORY
    # says, else in .pytest_cache rather than in a .hypothesis directory of its own; without the
    # cache plugin, in the temp directory.
    if os.environ.get("HYPOTHESIS_STORAGE_DIRECTORY"):
        return
    if config.pluginmanager.has_plugin("cacheprovider"):
        home = config.cache.mkdir("hypothesis")
    else:
        home = Path(tempfile.gettempdir()) / "app-tests-hypothesis"
    set_hypothesis_home_dir(home)


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    """Keep the settings of the shell running the tests out of them."""
    for name in SETTING_NAMES:
        monkeypatch.delenv(name, raising=False)


class IsolatedSettings(Settings):
    """Settings from the arguments, the environment and the defaults: no .env file."""

    model_config = SettingsConfigDict(env_file=None)


@pytest.fixture
def settings() -> Settings:
    return IsolatedSettings(app_name="Test API")


@pytest.fixture
def client(settings: Settings) -> Iterator[TestClient]:
    with TestClient(create_app(settings)) as test_client:
        yield test_client
