"""Settings from the environment and from a `.env` file, each with a working default.

This module sits beside the hexagon, not inside it: model, ports and services never
read settings. Only bootstrap (and the migrations' env.py) do.
"""

from functools import lru_cache
from typing import Literal

from pydantic_settings import BaseSettings, SettingsConfigDict


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_file=".env", extra="ignore")

    app_name: str = "FastAPI app"
    # Which outbound adapter stores items: "sql" (DATABASE_URL) or "memory" (nothing kept).
    storage: Literal["sql", "memory"] = "sql"
    database_url: str = "sqlite:///./app.db"
    # Origins allowed to call the API from a browser, as a JSON list; empty turns CORS off.
    cors_origins: list[str] = []
    log_level: Literal["CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"] = "INFO"
    # Bring the database schema to the newest migration at start-up.
    auto_migrate: bool = True


@lru_cache
def get_settings() -> Settings:
    return Settings()
