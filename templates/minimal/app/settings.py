"""Settings, read from the environment, then from a `.env` file, then the defaults here.

Every setting has a working default, so the service runs with no configuration at all.
"""

from functools import lru_cache
from typing import Literal

from pydantic import field_validator
from pydantic_settings import BaseSettings, SettingsConfigDict

LogLevel = Literal["CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"]


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_file=".env", extra="ignore")

    app_name: str = "FastAPI app"
    # Origins allowed to call the API from a browser, as a JSON list; empty leaves CORS off.
    cors_origins: list[str] = []
    log_level: LogLevel = "INFO"

    @field_validator("log_level", mode="before")
    @classmethod
    def _upper_case_level(cls, value: object) -> object:
        return value.upper() if isinstance(value, str) else value


@lru_cache
def get_settings() -> Settings:
    """The settings of the running service, read once."""
    return Settings()
