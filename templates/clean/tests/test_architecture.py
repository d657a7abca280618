"""The dependency rule, checked: every layer imports only the layers inside it.

Reads the imports of every module under app/ (without running them) and fails on one
that points the wrong way, or on a library a layer has no business with.
"""

import ast
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Component -> the components it may import, and the outside libraries it may use. A
# module belongs to the longest component its name starts with.
RULES: dict[str, tuple[set[str], set[str]]] = {
    # Business objects and rules: nothing but the standard library.
    "app.domain": (set(), set()),
    # Use cases: the domain only.
    "app.application": ({"app.domain"}, set()),
    "app.core": (set(), {"pydantic", "pydantic_settings"}),
    # The ports implemented on real machinery: storage, password hashing, tokens.
    "app.infrastructure": (
        {"app.domain", "app.core"},
        {"sqlalchemy", "alembic", "pwdlib", "jwt"},
    ),
    # HTTP: routes, bodies, errors. They reach infrastructure only through the wiring.
    "app.api": (
        {"app.api.dependencies", "app.application", "app.domain", "app.core"},
        {"fastapi", "pydantic", "starlette"},
    ),
    # The wiring: the one module of the API that picks implementations.
    "app.api.dependencies": (
        {"app.application", "app.domain", "app.infrastructure", "app.core"},
        {"fastapi", "sqlalchemy"},
    ),
    "app.main": (
        {"app.api", "app.api.dependencies", "app.core", "app.domain", "app.infrastructure"},
        {"anyio", "fastapi", "fastapi_offline", "starlette"},
    ),
    "app": (set(), set()),
}


def module_name(path: Path) -> str:
    parts = path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported_names(module: str, is_package: bool, source: str) -> Iterator[tuple[int, str]]:
    """Yield (line, dotted name) for each import; `from a import b` gives a.b."""
    package = module if is_package else module.rpartition(".")[0]
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                # One dot is the module's own package; each further dot goes up one.
                parts = package.split(".")[: len(package.split(".")) - (node.level - 1)]
                base = ".".join([*parts, base]).strip(".")
            for alias in node.names:
                yield node.lineno, f"{base}.{alias.name}"


def component_of(name: str) -> str | None:
    parts = name.split(".")
    for length in range(len(parts), 0, -1):
        candidate = ".".join(parts[:length])
        if candidate in RULES:
            return candidate
    return None


def problems(module: str, source: str, is_package: bool = False) -> list[str]:
    own = component_of(module)
    assert own is not None, module
    allowed_components, allowed_libraries = RULES[own]
    found: list[str] = []
    for line, name in imported_names(module, is_package, source):
        top = name.split(".")[0]
        target = component_of(name) if top == "app" else None
        if top == "app":
            if target is None or (target != own and target not in allowed_components):
                found.append(f"line {line}: {own} must not import {name}")
        elif top not in sys.stdlib_module_names and top not in allowed_libraries:
            found.append(f"line {line}: {own} must not use {top}")
    return found


MODULES = sorted((ROOT / "app").rglob("*.py"))


@pytest.mark.parametrize("path", MODULES, ids=lambda path: str(path.relative_to(ROOT)))
def test_imports_follow_the_rules(path: Path) -> None:
    source = path.read_text(encoding="utf-8")
    found = problems(module_name(path), source, is_package=path.name == "__init__.py")
    assert not found, "\n".join(found)


@pytest.mark.parametrize(
    ("module", "source"),
    [
        ("app.domain.entities", "import fastapi"),
        ("app.domain.entities", "from sqlalchemy import select"),
        ("app.domain.entities", "from app.application.items import ItemService"),
        ("app.domain.entities", "from app.core.settings import Settings"),
        ("app.domain.ports", "import jwt"),
        ("app.domain.ports", "from pwdlib import PasswordHash"),
        ("app.domain.errors", "from fastapi import HTTPException"),
        ("app.application.auth", "import jwt"),
        ("app.application.auth", "from app.infrastructure.jwt_tokens import JwtTokenService"),
        ("app.application.users", "from pwdlib import PasswordHash"),
        ("app.api.routers.auth", "import jwt"),
        ("app.api.routers.users", "from app.infrastructure.password_hasher import X"),
        ("app.infrastructure.jwt_tokens", "from fastapi.security import OAuth2PasswordBearer"),
        ("app.core.signing_key", "import jwt"),
        ("app.application.items", "from app.infrastructure import models"),
        ("app.application.items", "from ..api.schemas import ItemRead"),
        ("app.application.items", "import pydantic"),
        ("app.infrastructure.models", "from app.api.schemas import ItemRead"),
        ("app.infrastructure.models", "import fastapi"),
        ("app.api.routers.items", "from app.infrastructure.sql_item_repository import X"),
        ("app.api.routers.items", "from ...infrastructure import database"),
        ("app.api.routers.items", "import sqlalchemy"),
        ("app.core.settings", "from app.domain import entities"),
        ("app.main", "from app.application.items import ItemService"),
    ],
)
def test_a_forbidden_import_is_caught(module: str, source: str) -> None:
    assert problems(module, source)


@pytest.mark.parametrize(
    ("module", "source"),
    [
        ("app.domain.entities", "from decimal import Decimal\nfrom .money import from_cents"),
        ("app.application.items", "from ..domain.ports import ItemRepository"),
        ("app.api.routers.items", "from ..dependencies import ItemServiceDep"),
        ("app.api.dependencies", "from app.infrastructure.database import Database"),
        ("app.api.dependencies", "from fastapi.security import OAuth2PasswordBearer"),
        ("app.infrastructure.jwt_tokens", "import jwt"),
        ("app.infrastructure.password_hasher", "from pwdlib import PasswordHash"),
        ("app.application.auth", "from app.domain.ports import TokenService"),
    ],
)
def test_an_allowed_import_passes(module: str, source: str) -> None:
    assert problems(module, source) == []
