"""The hexagon's rules, checked: the core depends on nothing, adapters depend only on
the core, and bootstrap alone connects them.

Reads the imports of every module under app/ (without running them) and fails on an
import that points the wrong way, or on a library a component must not use.
"""

import ast
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Component -> the other components of app it may import. A module belongs to the
# component with the longest matching name.
RULES: dict[str, set[str]] = {
    "app": set(),
    "app.core": set(),
    "app.core.settings": set(),
    "app.adapters.inbound.http": {"app.core"},
    "app.adapters.outbound.sql": {"app.core"},
    "app.adapters.outbound.memory": {"app.core"},
    "app.adapters.outbound.security": {"app.core"},
    "app.bootstrap": {
        "app.core",
        "app.core.settings",
        "app.adapters.inbound.http",
        "app.adapters.outbound.sql",
        "app.adapters.outbound.memory",
        "app.adapters.outbound.security",
    },
    "app.main": {"app.bootstrap"},
}
# Component -> the libraries outside the standard library it may use.
LIBRARIES: dict[str, set[str]] = {
    "app": set(),
    "app.core": set(),
    "app.core.settings": {"pydantic", "pydantic_settings"},
    "app.adapters.inbound.http": {"fastapi", "starlette", "pydantic"},
    "app.adapters.outbound.sql": {"sqlalchemy", "alembic"},
    "app.adapters.outbound.memory": set(),
    "app.adapters.outbound.security": {"pwdlib", "jwt"},
    "app.bootstrap": {"anyio", "fastapi", "fastapi_offline", "starlette"},
    "app.main": set(),
}


def module_name(path: Path) -> str:
    parts = path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported_names(source: str, module: str, is_package: bool) -> Iterator[tuple[int, str]]:
    """Yield (line, dotted name) for each import; "from a import b" gives a.b."""
    package = module if is_package else module.rpartition(".")[0]
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                # One dot is the module's own package; each further dot goes up one.
                parts = package.split(".")
                kept = parts[: len(parts) - (node.level - 1)]
                base = ".".join([*kept, *base.split(".")]).strip(".")
            for alias in node.names:
                yield node.lineno, f"{base}.{alias.name}"


def component_of(name: str) -> str | None:
    parts = name.split(".")
    for length in range(len(parts), 0, -1):
        candidate = ".".join(parts[:length])
        if candidate in RULES:
            return candidate
    return None


def problems_in(source: str, module: str, is_package: bool = False) -> list[str]:
    own = component_of(module)
    assert own is not None, f"{module} belongs to no component: add it to RULES"
    problems: list[str] = []
    for line, name in imported_names(source, module, is_package):
        target = component_of(name)
        top = name.split(".")[0]
        if target is None:
            if top not in sys.stdlib_module_names and top not in LIBRARIES[own]:
                problems.append(f"line {line}: {own} must not use {top} ({name})")
        elif target != own and target not in RULES[own]:
            problems.append(f"line {line}: {own} must not import {target} ({name})")
    return problems


MODULES = sorted((ROOT / "app").rglob("*.py"))


@pytest.mark.parametrize("path", MODULES, ids=lambda p: str(p.relative_to(ROOT)))
def test_imports_follow_the_rules(path: Path) -> None:
    problems = problems_in(
        path.read_text(encoding="utf-8"), module_name(path), path.name == "__init__.py"
    )
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize(
    ("module", "source"),
    [
        ("app.core.services", "from app.adapters.outbound.memory.repository import X"),
        ("app.core.model", "import pydantic"),
        ("app.core.services", "from app.core.settings import get_settings"),
        ("app.core.ports", "from .settings import Settings"),
        ("app.adapters.inbound.http.routes", "from app.adapters.outbound.sql import database"),
        ("app.adapters.inbound.http.schemas", "from ...outbound.sql import tables"),
        ("app.adapters.inbound.http.routes", "import sqlalchemy"),
        # The 503 comes from the port's StorageUnavailable, never from SQLAlchemy's errors.
        ("app.adapters.inbound.http.errors", "from sqlalchemy.exc import OperationalError"),
        ("app.adapters.inbound.http.startup", "from app.adapters.outbound.sql import database"),
        ("app.adapters.inbound.http.body_limit", "from app.bootstrap import create_app"),
        ("app.adapters.outbound.sql.repository", "from app.bootstrap import create_app"),
        ("app.adapters.outbound.sql.repository", "from fastapi import HTTPException"),
        ("app.adapters.outbound.memory.repository", "import sqlalchemy"),
        ("app.main", "from app.adapters.outbound.sql.database import create_database_engine"),
        # Hashing and tokens are adapters: the core and the HTTP adapter know only the ports.
        ("app.core.services", "import jwt"),
        ("app.core.services", "from pwdlib import PasswordHash"),
        ("app.core.signing_key", "from pydantic import SecretStr"),
        ("app.adapters.inbound.http.dependencies", "import jwt"),
        ("app.adapters.inbound.http.users", "from app.adapters.outbound.security import tokens"),
        ("app.adapters.outbound.security.tokens", "from fastapi import HTTPException"),
        (
            "app.adapters.outbound.security.passwords",
            "from app.adapters.outbound.sql import tables",
        ),
    ],
)
def test_the_check_catches_a_wrong_import(module: str, source: str) -> None:
    assert problems_in(source, module)


@pytest.mark.parametrize(
    ("module", "source"),
    [
        ("app.adapters.outbound.sql.repository", "from app.core.services import ItemService"),
        ("app.adapters.inbound.http.routes", "from ..http import schemas"),
        ("app.core.services", "from .model import Item"),
        ("app.bootstrap", "from app.core.settings import Settings"),
        ("app.adapters.inbound.http.errors", "from app.core.ports import StorageUnavailable"),
        ("app.bootstrap", "from app.adapters.inbound.http.startup import StartupFailed"),
        ("app.bootstrap", "from app.adapters.outbound.security.tokens import JwtTokenService"),
        ("app.adapters.outbound.security.tokens", "from app.core.model import InvalidToken"),
        ("app.core.services", "from app.core.ports import PasswordHasher"),
    ],
)
def test_the_check_lets_a_permitted_import_through(module: str, source: str) -> None:
    assert problems_in(source, module) == []
