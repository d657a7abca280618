"""The dependency rule, checked: each layer imports only the layers inside it.

Reads the imports of every module under app/ (without running them) and fails
on an import that points the wrong way.
"""

import ast
import sys
from pathlib import Path

import pytest

APP = Path(__file__).resolve().parent.parent / "app"

# Layer (a package of app) -> the other layers it may import.
ALLOWED = {
    "domain": set(),
    "application": {"domain"},
    "infrastructure": {"domain", "core"},
    "api": {"application", "domain", "infrastructure", "core"},
    "core": set(),
}
# Layers that may use nothing outside the standard library.
STDLIB_ONLY = {"domain", "application", "core"}


def module_name(path):
    parts = ["app", *path.relative_to(APP).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported_modules(path):
    package = module_name(path)
    if path.name != "__init__.py":
        package = package.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                # One dot is the module's own package; each further dot goes up one.
                parts = package.split(".")
                base = parts[: len(parts) - (node.level - 1)]
                name = ".".join(base + ([node.module] if node.module else []))
            else:
                name = node.module
            if name == "app":
                # "from app import domain" imports the package app.domain.
                for alias in node.names:
                    yield node.lineno, f"app.{alias.name}"
            else:
                yield node.lineno, name


def layer_of(module):
    parts = module.split(".")
    return parts[1] if parts[0] == "app" and len(parts) > 1 else None


def layered_modules():
    return sorted(p for p in APP.rglob("*.py") if len(p.relative_to(APP).parts) > 1)


def test_every_package_of_app_has_rules():
    packages = {p.relative_to(APP).parts[0] for p in layered_modules()}
    assert packages <= set(ALLOWED), "add the new package to ALLOWED in this test"


@pytest.mark.parametrize("path", layered_modules(), ids=lambda p: str(p.relative_to(APP)))
def test_imports_point_inward(path):
    own = path.relative_to(APP).parts[0]
    problems = []
    for line, module in imported_modules(path):
        top = module.split(".")[0]
        if top == "app":
            target = layer_of(module)
            if target is not None and target != own and target not in ALLOWED[own]:
                problems.append(f"line {line}: {own} must not import {module}")
        elif own in STDLIB_ONLY and top not in sys.stdlib_module_names:
            problems.append(f"line {line}: {own} must use only the standard library, not {module}")
    assert not problems, "\n".join(problems)
