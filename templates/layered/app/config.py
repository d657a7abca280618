"""Settings read from environment variables, each with a working default."""

import os
from dataclasses import dataclass
from typing import Mapping, Optional


@dataclass(frozen=True)
class Settings:
    app_name: str = "FastAPI app"
    database_url: str = "sqlite:///./app.db"

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> "Settings":
        env = os.environ if environ is None else environ
        return cls(
            app_name=env.get("APP_NAME", cls.app_name),
            database_url=env.get("DATABASE_URL", cls.database_url),
        )
