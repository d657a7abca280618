"""Settings from the environment and from a `.env` file, each with a working default."""

import json
from functools import lru_cache
from pathlib import Path
from typing import Annotated, Literal

from pydantic import BeforeValidator, Field, SecretStr, field_validator
from pydantic_settings import BaseSettings, NoDecode, SettingsConfigDict

LogLevel = Literal["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"]


def _upper(value: object) -> object:
    return value.upper() if isinstance(value, str) else value


class Settings(BaseSettings):
    """Environment variables win over `.env`; names are matched case-insensitively."""

    model_config = SettingsConfigDict(env_file=".env", extra="ignore")

    app_name: str = "FastAPI app"
    database_url: str = "sqlite:///./app.db"
    # Comma-separated (https://a.example,https://b.example) or a JSON list; empty leaves CORS off.
    cors_origins: Annotated[list[str], NoDecode] = []
    log_level: Annotated[LogLevel, BeforeValidator(_upper)] = "INFO"
    # Bring the schema up to date at start-up, so the first run needs no set-up step.
    auto_migrate: bool = True
    # Larger request bodies are answered 413 before they are read.
    max_body_bytes: int = Field(default=1_048_576, gt=0)
    # Worker threads per process for the sync routes and dependencies. Their database work
    # holds Python's GIL in between the driver's calls, so threads beyond a few only queue
    # for it: on a many-core host, FastAPI's default of 40 serves several times fewer
    # requests under load than 4 do, and 4 still hash several passwords at once (the
    # hashing runs outside the GIL). At most 40, the database pool's size.
    worker_threads: int = Field(default=4, ge=1, le=40)
    # The key that signs access tokens (32 characters at least). Unset, development keeps a
    # generated one in secret_key_file; production refuses to start (app/core/signing_key.py).
    secret_key: SecretStr | None = None
    secret_key_file: Path = Path(".secret_key")
    access_token_expire_minutes: int = Field(default=30, gt=0, le=525_600)
    environment: Literal["development", "production"] = "development"

    @field_validator("secret_key", mode="before")
    @classmethod
    def _empty_is_unset(cls, value: object) -> object:
        # `SECRET_KEY=` in .env or in the environment means no key, not an empty one.
        return None if value == "" else value

    @field_validator("cors_origins", mode="before")
    @classmethod
    def _split_origins(cls, value: object) -> object:
        if not isinstance(value, str):
            return value
        if value.strip().startswith("["):
            return json.loads(value)
        return [origin.strip() for origin in value.split(",") if origin.strip()]


@lru_cache
def get_settings() -> Settings:
    return Settings()
