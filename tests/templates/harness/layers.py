"""The layer-rule check: each project's architecture test fails on a planted forbidden import.

A case names a package (planted into its first module) or a module, the import to append, and
whether the rules forbid it. Allowed imports must leave the test passing, so a test that fails
on everything is caught as well as one that fails on nothing.
"""

import re

from .common import fail, note, run, text

FORBIDDEN, ALLOWED = "forbidden", "allowed"
CLEAN_CASES = [
    ("app/domain", "import app.infrastructure", FORBIDDEN),
    ("app/domain", "import app.api", FORBIDDEN),
    ("app/domain", "from app.application import items", FORBIDDEN),
    ("app/domain", "import sqlalchemy", FORBIDDEN),
    ("app/domain", "import fastapi", FORBIDDEN),
    ("app/application", "import app.infrastructure", FORBIDDEN),
    ("app/application", "from app.api import schemas", FORBIDDEN),
    ("app/application", "from fastapi import HTTPException", FORBIDDEN),
    ("app/infrastructure", "import app.api", FORBIDDEN),
    ("app/application", "import app.domain", ALLOWED),
    ("app/api", "import app.domain", ALLOWED),
]
CASES = {
    "clean": CLEAN_CASES,
    "clean-async": CLEAN_CASES,
    "hexagonal": [
        ("app/core", "import app.adapters", FORBIDDEN),
        ("app/core", "from app import bootstrap", FORBIDDEN),
        ("app/core", "import sqlalchemy", FORBIDDEN),
        ("app/core", "import fastapi", FORBIDDEN),
        ("app/adapters/inbound", "import app.adapters.outbound", FORBIDDEN),
        ("app/adapters/outbound/sql", "import app.adapters.outbound.memory", FORBIDDEN),
        ("app/adapters/outbound/memory", "import sqlalchemy", FORBIDDEN),
        ("app/adapters/outbound", "from app import bootstrap", FORBIDDEN),
        ("app/adapters/outbound/sql", "import app.core", ALLOWED),
    ],
    "layered": [
        ("app/routers", "import app.repositories", FORBIDDEN),
        ("app/routers", "import sqlalchemy", FORBIDDEN),
        ("app/services", "import fastapi", FORBIDDEN),
        ("app/services", "import app.routers", FORBIDDEN),
        ("app/repositories", "import app.services", FORBIDDEN),
        ("app/repositories", "import app.routers", FORBIDDEN),
        ("app/services", "import app.repositories", ALLOWED),
    ],
}


def target_module(project, where):
    """WHERE itself when it is a module, else the first module of the package WHERE."""
    path = project.root / where
    if path.is_file():
        return path
    modules = sorted(p for p in path.rglob("*.py") if p.name != "__init__.py")
    if not modules:
        fail(f"{where} holds no module to plant an import in")
    return modules[0]


def architecture_run(ctx, project):
    command = ["python", "-m", "pytest", "-q", "-p", "no:cacheprovider", "--no-cov", "-x",
               "tests/test_architecture.py"]
    return run(command, cwd=project.root, env=ctx.venv.env())


def check_layers(ctx):
    project = ctx.ws.generate()
    cases = CASES.get(ctx.ws.template)
    if cases is None:
        fail(f"{ctx.ws.template} has an architecture test but this check has no cases for it")
    baseline = architecture_run(ctx, project)
    if baseline.returncode != 0:
        fail(f"the architecture test fails on the generated project:\n{text(baseline.stdout)}")
    wrong = []
    for where, line, kind in cases:
        path = target_module(project, where)
        original = path.read_bytes()
        path.write_bytes(original + line.encode() + b"\n")
        try:
            result = architecture_run(ctx, project)
        finally:
            path.write_bytes(original)
        rel = path.relative_to(project.root).as_posix()
        output = text(result.stdout + result.stderr)
        if kind == ALLOWED and result.returncode != 0:
            wrong.append(f"`{line}` in {rel} is allowed, yet the test fails:\n{output[-1500:]}")
        elif kind == FORBIDDEN and (result.returncode != 1 or not re.search(r"\bfailed\b", output)):
            wrong.append(f"`{line}` in {rel} is forbidden, yet the test "
                         f"{'passes' if result.returncode == 0 else 'breaks'}:\n{output[-1500:]}")
        else:
            note(f"{kind}: `{line}` in {rel}")
    if wrong:
        fail("\n".join(wrong))
