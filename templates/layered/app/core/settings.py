"""Settings from the environment and from a `.env` file, each with a working default."""

from functools import lru_cache
from typing import Annotated, Literal

from pydantic import BeforeValidator
from pydantic_settings import BaseSettings, SettingsConfigDict

LogLevel = Literal["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"]


def _upper(value: object) -> object:
    return value.upper() if isinstance(value, str) else value


class Settings(BaseSettings):
    """Environment variables win over `.env`; names are matched case-insensitively."""

    model_config = SettingsConfigDict(env_file=".env", extra="ignore")

    app_name: str = "FastAPI app"
    database_url: str = "sqlite:///./app.db"
    # A JSON list, e.g. ["https://example.org"]; empty leaves CORS off.
    cors_origins: list[str] = []
    log_level: Annotated[LogLevel, BeforeValidator(_upper)] = "INFO"
    # Bring the schema up to date at start-up, so the first run needs no set-up step.
    auto_migrate: bool = True


@lru_cache
def get_settings() -> Settings:
    return Settings()
