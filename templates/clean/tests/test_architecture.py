"""The dependency rule, checked: each layer imports only the layers inside it.

Reads the imports of every module under app/ (without running them) and fails
on an import that points the wrong way.
"""

import ast
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Component -> the other components it may import. A module belongs to the
# component with the longest matching name; "app" holds anything not listed.
RULES = {
    "app": set(),
    "app.domain": set(),
    "app.application": {"app.domain"},
    "app.infrastructure": {"app.domain", "app.core"},
    "app.api": {"app.application", "app.domain", "app.infrastructure", "app.core"},
    "app.core": set(),
    "app.main": {"app.api", "app.core", "app.infrastructure"},
}
# Components that may use nothing outside the standard library.
STDLIB_ONLY = {"app.domain", "app.application", "app.core"}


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
            if own in STDLIB_ONLY and name.split(".")[0] not in sys.stdlib_module_names:
                problems.append(f"line {line}: {own} may use only the standard library: {name}")
        elif target != own and target not in RULES[own]:
            problems.append(f"line {line}: {own} must not import {target} ({name})")
    assert not problems, "\n".join(problems)
