"""The layers, checked: routers call services, services call repositories, repositories
query models; nothing reaches back up or skips a layer. Password hashing and tokens (pwdlib,
PyJWT) stay in app.core.security, behind the services.

Reads the imports of every module under app/ without running them, and fails on an import
that points the wrong way or on a module that belongs to no layer.
"""

import ast
from collections.abc import Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# Layer -> the other layers it may import.
ALLOWED: dict[str, set[str]] = {
    "app": set(),
    "app.main": {"app.core", "app.routers"},
    "app.routers": {"app.dependencies", "app.services", "app.schemas"},
    # The models too: the current user's dependency answers a User.
    "app.dependencies": {"app.core", "app.models", "app.repositories", "app.services"},
    # The core too: the hasher and the token service that app.core.security provides.
    "app.services": {"app.core", "app.repositories", "app.models", "app.schemas"},
    "app.repositories": {"app.models"},
    "app.models": set(),
    "app.schemas": set(),
    "app.core": set(),
}
WEB = {"fastapi", "starlette"}
CRYPTO = {"jwt", "pwdlib"}
# Libraries a layer must not use: HTTP stays above services, SQL below them, hashing and
# tokens in app.core.security.
FORBIDDEN = {
    "app.routers": CRYPTO | {"sqlalchemy", "alembic"},
    "app.dependencies": CRYPTO,
    "app.services": WEB | CRYPTO | {"sqlalchemy", "alembic", "pydantic"},
    "app.repositories": WEB | CRYPTO | {"pydantic"},
    "app.models": WEB | CRYPTO | {"pydantic"},
    "app.schemas": WEB | CRYPTO | {"sqlalchemy"},
}


def module_name(path: Path) -> str:
    parts = path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def layer_of(name: str) -> str | None:
    """The layer a dotted name is in; the package `app` itself stands alone."""
    if name == "app":
        return name
    return next(
        (layer for layer in ALLOWED if layer != "app" and (name + ".").startswith(layer + ".")),
        None,
    )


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
                parts = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*parts, base]).strip(".")
            for alias in node.names:
                yield node.lineno, f"{base}.{alias.name}"


def violations(module: str, source: str, *, is_package: bool = False) -> list[str]:
    own = layer_of(module)
    if own is None:
        return [f"{module} belongs to no layer: add it to ALLOWED"]
    problems: list[str] = []
    for line, name in imported_names(module, is_package, source):
        target = layer_of(name)
        library = name.split(".")[0]
        if target is None and library in FORBIDDEN.get(own, set()):
            problems.append(f"line {line}: {own} must not use {library}")
        elif target is not None and target != own and target not in ALLOWED[own]:
            problems.append(f"line {line}: {own} must not import {target} ({name})")
    return problems


MODULES = sorted((ROOT / "app").rglob("*.py"))


@pytest.mark.parametrize("path", MODULES, ids=lambda path: str(path.relative_to(ROOT)))
def test_imports_follow_the_layers(path: Path) -> None:
    source = path.read_text(encoding="utf-8")
    problems = violations(module_name(path), source, is_package=path.name == "__init__.py")
    assert not problems, "\n".join(problems)


# The checker itself, on imports that break the rules in the ways that matter.
@pytest.mark.parametrize(
    ("module", "source", "expected"),
    [
        ("app.routers.items", "from app.repositories import items", "app.repositories"),
        ("app.routers.items", "from sqlalchemy.orm import Session", "sqlalchemy"),
        ("app.services.items", "from fastapi import HTTPException", "fastapi"),
        ("app.services.items", "from ..routers import items", "app.routers"),
        ("app.services.auth", "import jwt", "jwt"),
        ("app.routers.auth", "from pwdlib import PasswordHash", "pwdlib"),
        ("app.dependencies", "from jwt import decode", "jwt"),
        ("app.repositories.items", "import app.services.items", "app.services"),
        ("app.models.item", "from app.schemas import ItemRead", "app.schemas"),
        ("app.schemas.items", "from . import common\nfrom ..models import Item", "app.models"),
        ("app.core.db", "from app.models import Base", "app.models"),
        ("app.utils", "import os", "no layer"),
    ],
)
def test_the_checker_catches_wrong_imports(module: str, source: str, expected: str) -> None:
    problems = violations(module, source)
    assert len(problems) == 1 and expected in problems[0], problems


def test_the_checker_accepts_allowed_imports() -> None:
    source = "from . import health\nfrom app.services.items import ItemService\nimport fastapi"
    assert violations("app.routers.items", source) == []
