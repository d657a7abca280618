"""Settings from the environment and from a `.env` file, each with a working default.

This module sits beside the hexagon, not inside it: model, ports and services never
read settings. Only bootstrap (and the migrations' env.py) do.
"""

import json
from functools import lru_cache
from typing import Annotated, Literal

from pydantic import Field, field_validator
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
