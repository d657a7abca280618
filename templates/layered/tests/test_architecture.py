"""The layers, checked: routers call services, services call repositories,
repositories query models; nothing reaches back up or skips a layer.

Reads the imports of every module under app/ (without running them) and fails
on an import that points the wrong way.
"""

import ast
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Component -> the other components it may import. A module belongs to the
# component with the longest matching name; "app" holds anything not listed.
RULES = {
    "app": set(),
    "app.routers": {"app.dependencies", "app.services", "app.schemas"},
    "app.dependencies": {"app.db", "app.repositories", "app.services"},
    "app.services": {"app.repositories", "app.models", "app.schemas"},
    "app.repositories": {"app.models"},
    "app.models": set(),
    "app.schemas": set(),
    "app.db": {"app.models"},
    "app.config": set(),
    "app.main": {"app.config", "app.db", "app.routers"},
}
WEB = {"fastapi", "starlette"}
# Libraries a component must not use: HTTP stays in routers, SQL below services.
FORBIDDEN_LIBRARIES = {
    "app.routers": {"sqlalchemy"},
    "app.services": WEB | {"sqlalchemy"},
    "app.repositories": WEB | {"pydantic"},
    "app.models": WEB | {"pydantic"},
    "app.schemas": WEB | {"sqlalchemy"},
    "app.config": WEB | {"pydantic", "sqlalchemy"},
}


def module_name(path):
    parts = path.relative_to(ROOT).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported_names(path):
    """Yield (line, dotted name) for each import; "from a import b" gives a.b."""
    package = module_name(path)
    if path.name != "__init__.py":
        package = package.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                # One dot is the module's own package; each further dot goes up one.
                parts = package.split(".")
                base = ".".join(parts[: len(parts) - (node.level - 1)] + base.split(".")).strip(".")
            for alias in node.names:
                yield node.lineno, f"{base}.{alias.name}"


def component_of(name):
    parts = name.split(".")
    for length in range(len(parts), 0, -1):
        candidate = ".".join(parts[:length])
        if candidate in RULES:
            return candidate
    return None


MODULES = sorted((ROOT / "app").rglob("*.py"))


@pytest.mark.parametrize("path", MODULES, ids=lambda p: str(p.relative_to(ROOT)))
def test_imports_follow_the_rules(path):
    own = component_of(module_name(path))
    problems = []
    for line, name in imported_names(path):
        target = component_of(name)
        if target is None:
            library = name.split(".")[0]
            if library in FORBIDDEN_LIBRARIES.get(own, set()):
                problems.append(f"line {line}: {own} must not use {library}")
        elif target != own and target not in RULES[own]:
            problems.append(f"line {line}: {own} must not import {target} ({name})")
    assert not problems, "\n".join(problems)
