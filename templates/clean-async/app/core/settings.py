"""Settings from the environment and from a `.env` file, each with a working default."""

import json
from functools import lru_cache
from pathlib import Path
from typing import Annotated, Literal

from pydantic import Field, SecretStr, field_validator
from pydantic_settings import BaseSettings, NoDecode, SettingsConfigDict

LogLevel = Literal["CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"]


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_file=".env", extra="ignore")

    app_name: str = "FastAPI app"
    # An async driver in the URL: aiosqlite for SQLite, psycopg (async mode) for PostgreSQL.
    # Plain "sqlite://" and "postgresql://" URLs are given those drivers.
    database_url: str = "sqlite+aiosqlite:///./app.db"
    # Origins allowed to call the API from a browser: comma-separated or a JSON list;
    # empty leaves CORS off.
    cors_origins: Annotated[list[str], NoDecode] = []
    log_level: LogLevel = "INFO"
    # Bring the database schema up to date when the app starts, so that the first run
    # needs no set-up. Several workers starting at once take turns: one migrates.
    auto_migrate: bool = True
    # Larger request bodies are answered 413 before they are read.
    max_body_bytes: int = Field(default=1_048_576, gt=0)
    # The key that signs access tokens (32 characters or more). Unset, development makes a
    # random one in secret_key_file and keeps it there; production refuses to start.
    secret_key: SecretStr | None = None
    secret_key_file: Path = Path(".secret_key")
    # How long an access token is valid: at most a year.
    access_token_expire_minutes: int = Field(default=30, gt=0, le=525_600)
    environment: Literal["development", "production"] = "development"

    @field_validator("log_level", mode="before")
    @classmethod
    def _upper_case_level(cls, value: object) -> object:
        return value.upper() if isinstance(value, str) else value

    @field_validator("secret_key", mode="before")
    @classmethod
    def _empty_key_is_unset(cls, value: object) -> object:
        # SECRET_KEY= in a .env file (or an empty variable) means no key, not an empty one.
        return None if value == "" else value

    @field_validator("cors_origins", mode="before")
    @classmethod
    def _split_origins(cls, value: object) -> object:
        if not isinstance(value, str):
            return value
        text = value.strip()
        if text.startswith("["):
            return json.loads(text)
        return [origin.strip() for origin in text.split(",") if origin.strip()]


@lru_cache
def get_settings() -> Settings:
    return Settings()
