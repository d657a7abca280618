"""Settings from the environment and from a `.env` file, each with a working default.

This module sits beside the hexagon, not inside it: model, ports and services never
read settings. Only bootstrap (and the migrations' env.py) do.
"""

import json
from functools import lru_cache
from pathlib import Path
from typing import Annotated, Literal

from pydantic import Field, SecretStr, field_validator
from pydantic_settings import BaseSettings, NoDecode, SettingsConfigDict


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_file=".env", extra="ignore")

    app_name: str = "FastAPI app"
    # Which outbound adapter stores items: "sql" (DATABASE_URL) or "memory" (nothing kept).
    storage: Literal["sql", "memory"] = "sql"
    database_url: str = "sqlite:///./app.db"
    # Origins allowed to call the API from a browser, comma-separated or as a JSON list;
    # empty turns CORS off.
    cors_origins: Annotated[list[str], NoDecode] = []
    log_level: Literal["CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"] = "INFO"
    # Bring the database schema to the newest migration at start-up.
    auto_migrate: bool = True
    # Requests with a larger body are refused with 413 before the app reads them.
    max_body_bytes: Annotated[int, Field(gt=0)] = 1_048_576
    # Worker threads per process for the sync routes and dependencies. Their database work
    # holds Python's GIL in between the driver's calls, so threads beyond a few only queue
    # for it: on a many-core host, FastAPI's default of 40 serves several times fewer
    # requests under load than 4 do, and 4 still hash several passwords at once (the
    # hashing runs outside the GIL). At most 40, the database pool's size.
    worker_threads: Annotated[int, Field(ge=1, le=40)] = 4
    # The key that signs access tokens (at least 32 characters). Unset (or empty) outside
    # production, a random key is made once and kept in secret_key_file.
    secret_key: SecretStr | None = None
    secret_key_file: Path = Path(".secret_key")
    access_token_expire_minutes: Annotated[int, Field(gt=0, le=525_600)] = 30
    # "production" refuses to start without a SECRET_KEY.
    environment: Literal["development", "production"] = "development"

    @field_validator("secret_key", mode="before")
    @classmethod
    def empty_key_is_unset(cls, value: object) -> object:
        """An empty SECRET_KEY counts as unset."""
        return None if value == "" else value

    @field_validator("cors_origins", mode="before")
    @classmethod
    def split_origins(cls, value: object) -> object:
        """Reads `https://a.example,https://b.example` as well as a JSON list."""
        if not isinstance(value, str):
            return value
        if value.strip().startswith("["):
            return json.loads(value)
        return [origin.strip() for origin in value.split(",") if origin.strip()]


@lru_cache
def get_settings() -> Settings:
    return Settings()
