"""Settings from the environment and from a `.env` file, each with a working default."""

from functools import lru_cache
from typing import Literal

from pydantic import field_validator
from pydantic_settings import BaseSettings, SettingsConfigDict

LogLevel = Literal["CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"]


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_file=".env", extra="ignore")

    app_name: str = "FastAPI app"
    database_url: str = "sqlite:///./app.db"
    # Origins allowed to call the API from a browser, as a JSON list; empty leaves CORS off.
    cors_origins: list[str] = []
    log_level: LogLevel = "INFO"
    # Bring the database schema up to date when the app starts, so that the first run
    # needs no set-up. Turn it off where `alembic upgrade head` is a deployment step.
    auto_migrate: bool = True

    @field_validator("log_level", mode="before")
    @classmethod
    def _upper_case_level(cls, value: object) -> object:
        return value.upper() if isinstance(value, str) else value


@lru_cache
def get_settings() -> Settings:
    return Settings()
