"""Settings, read from the environment, then from a `.env` file, then the defaults here.

Every setting has a working default, so the service runs with no configuration at all.
"""

import json
from functools import lru_cache
from typing import Annotated, Literal

from pydantic import Field, field_validator
from pydantic_settings import BaseSettings, NoDecode, SettingsConfigDict

LogLevel = Literal["CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"]


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_file=".env", extra="ignore")

    app_name: str = "FastAPI app"
    # Origins allowed to call the API from a browser, comma-separated or as a JSON list;
    # empty leaves CORS off.
    cors_origins: Annotated[list[str], NoDecode] = []
    log_level: LogLevel = "INFO"
    # Larger request bodies are refused with 413 before they are read.
    max_body_bytes: Annotated[int, Field(gt=0)] = 1_048_576

    @field_validator("cors_origins", mode="before")
    @classmethod
    def _split_origins(cls, value: object) -> object:
        if not isinstance(value, str):
            return value
        if value.lstrip().startswith("["):
            return json.loads(value)
        return [origin.strip() for origin in value.split(",") if origin.strip()]

    @field_validator("log_level", mode="before")
    @classmethod
    def _upper_case_level(cls, value: object) -> object:
        return value.upper() if isinstance(value, str) else value


@lru_cache
def get_settings() -> Settings:
    """The settings of the running service, read once."""
    return Settings()
