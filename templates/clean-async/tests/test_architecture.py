"""The dependency rule, checked: each layer imports only the layers inside it.

Reads the imports of every module under app/ (without running them) and fails on an
import that points the wrong way, or on a synchronous database API in the app.
"""

import ast
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Component -> the other components it may import. A module belongs to the component
# with the longest matching name; "app" holds anything not listed.
RULES: dict[str, set[str]] = {
    "app": set(),
    "app.domain": set(),
    "app.application": {"app.domain"},
    "app.infrastructure": {"app.domain", "app.core"},
    "app.api": {"app.application", "app.domain", "app.infrastructure", "app.core"},
    "app.core": set(),
    "app.main": {"app.api", "app.core", "app.infrastructure"},
}
# Components that may use nothing outside the standard library.
STDLIB_ONLY = {"app.domain", "app.application"}
# Blocking database APIs: each would stall every request on the event loop while it waits.
BLOCKING = {
    "sqlalchemy.create_engine",
    "sqlalchemy.orm.Session",
    "sqlalchemy.orm.sessionmaker",
    "sqlalchemy.orm.scoped_session",
    "sqlite3",
    "psycopg.connect",
    "psycopg.Connection",
    "time.sleep",
}
# The one module that runs synchronous code on an async connection: the migrations.
RUN_SYNC_ALLOWED = {"app.infrastructure.migrations"}
# Libraries each kept to the adapter written for it (and main, which picks the hasher), so
# that swapping one touches one module: pwdlib's hashing, which must run in a worker thread,
# and PyJWT's tokens.
CONFINED = {
    "pwdlib": {"app.infrastructure.passwords", "app.main"},
    "jwt": {"app.infrastructure.tokens"},
}


def module_name(path: Path) -> str:
    parts = path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported_names(module: str, tree: ast.Module, is_package: bool) -> Iterator[tuple[int, str]]:
    """Yield (line, dotted name) for each import; "from a import b" gives a.b."""
    package = module if is_package else module.rpartition(".")[0]
    for node in ast.walk(tree):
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


def problems(module: str, source: str, is_package: bool = False) -> list[str]:
    """Every import against the layer rules and every blocking call, in one module."""
    tree = ast.parse(source)
    own = component_of(module)
    assert own is not None, module
    found: list[str] = []
    for line, name in imported_names(module, tree, is_package):
        target = component_of(name)
        if target is None:
            if own in STDLIB_ONLY and name.split(".")[0] not in sys.stdlib_module_names:
                found.append(f"line {line}: {own} may use only the standard library: {name}")
        elif target != own and target not in RULES[own]:
            found.append(f"line {line}: {own} must not import {target} ({name})")
        if any(name == bad or name.startswith(bad + ".") for bad in BLOCKING):
            found.append(f"line {line}: blocking API {name}")
        library = name.split(".")[0]
        if library in CONFINED and module not in CONFINED[library]:
            found.append(f"line {line}: {library} outside {sorted(CONFINED[library])}")
    if module not in RUN_SYNC_ALLOWED:
        found += [
            f"line {node.lineno}: run_sync outside the migrations"
            for node in ast.walk(tree)
            if isinstance(node, ast.Attribute) and node.attr == "run_sync"
        ]
    return found


MODULES = sorted((ROOT / "app").rglob("*.py"))


@pytest.mark.parametrize("path", MODULES, ids=[str(p.relative_to(ROOT)) for p in MODULES])
def test_module_follows_the_rules(path: Path) -> None:
    source = path.read_text(encoding="utf-8")
    found = problems(module_name(path), source, is_package=path.name == "__init__.py")
    assert not found, "\n".join(found)


@pytest.mark.parametrize(
    ("module", "source", "complaint"),
    [
        ("app.domain.entities", "from app.api import schemas", "must not import app.api"),
        ("app.domain.entities", "from ..infrastructure import models", "must not import"),
        ("app.application.items", "import pydantic", "only the standard library"),
        ("app.infrastructure.x", "from app.api.dependencies import SessionDep", "app.api"),
        ("app.infrastructure.x", "from sqlalchemy.orm import Session", "blocking API"),
        ("app.api.x", "from sqlalchemy import create_engine", "blocking API"),
        ("app.api.x", "from time import sleep", "blocking API time.sleep"),
        ("app.api.x", "async def f(c):\n    await c.run_sync(print)", "run_sync outside"),
        ("app.domain.ports", "import jwt", "only the standard library"),
        ("app.domain.ports", "from fastapi import Depends", "only the standard library"),
        ("app.domain.entities", "from sqlalchemy import Column", "only the standard library"),
        ("app.application.users", "from pwdlib import PasswordHash", "only the standard library"),
        ("app.api.dependencies", "from pwdlib import PasswordHash", "pwdlib outside"),
        ("app.api.routers.auth", "import jwt", "jwt outside"),
        ("app.infrastructure.passwords", "from jwt import encode", "jwt outside"),
    ],
)
def test_the_checker_reports_a_violation(module: str, source: str, complaint: str) -> None:
    found = problems(module, source)
    assert any(complaint in problem for problem in found), found
