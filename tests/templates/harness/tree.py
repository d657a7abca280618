"""The tree check: the generated project equals its template, and its metadata hangs together."""

import ast
import fnmatch
import importlib.metadata
import re
import sys

import yaml
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

from .common import describe_difference, fail, note, run, snapshot, text
from .env import SETS, pins

# Files every generated project holds, hidden ones included.
REQUIRED_FILES = [
    "README.md", "pyproject.toml", "requirements.txt", "uv.lock", "Dockerfile", ".dockerignore",
    ".gitignore", ".env.example", ".pre-commit-config.yaml", ".github/workflows/ci.yml",
    "app/__init__.py", "app/main.py", "tests/test_fuzz.py",
]
# The database templates sign access tokens with a key loaded at start-up.
DATABASE_FILES = ["alembic.ini", "migrations/env.py", "compose.yaml", "app/core/signing_key.py"]
# The signing key a first start makes without SECRET_KEY, and a temporary file of its making.
SIGNING_KEY_FILES = [".secret_key", ".secret_key.4242.0badc0de.tmp"]
# Names a template never ships.
LEFTOVER_PATTERNS = ["__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".hypothesis",
                     ".coverage", ".venv", "*.pyc", "*.db", "*.sqlite3", ".env", "LICENSE",
                     ".secret_key", ".secret_key.*.tmp"]
# Names the generated .gitignore must cover.
MUST_IGNORE = [".venv", "__pycache__", "app.db", ".env", ".coverage", ".pytest_cache",
               ".mypy_cache", ".ruff_cache", ".hypothesis", *SIGNING_KEY_FILES]
# Names the generated .dockerignore must keep out of the image: secrets and local state.
MUST_DOCKERIGNORE = [".venv", "app.db", ".env", *SIGNING_KEY_FILES]
RUFF_RULES = {"E", "W", "F", "I", "B", "UP", "FAST", "SIM", "C4", "RUF"}
CI_PYTHONS = ["3.11", "3.12", "3.13", "3.14"]


def check_tree(ctx):
    project = ctx.ws.generate()
    for step in (matches_template, required_files, ignores_caches, names_no_generator,
                 packaging_metadata, tool_configuration, ranges_admit_both_sets,
                 hashed_requirements, precommit_mypy, unquoted_env_example, ci_workflow,
                 dockerfile):
        step(ctx, project)
    import_touches_nothing(ctx, project)


def comparable(entries):
    """Snapshot entries as tesvo promises to keep them: kind, bytes and the executable bits."""
    return {rel: (data, mode & 0o111) for rel, (mode, data) in entries.items()}


def matches_template(ctx, project):
    template = snapshot(ctx.ws.staged, ignore_caches=False)
    shipped = sorted(rel for rel in template
                     if any(fnmatch.fnmatch(part, pattern)
                            for part in rel.split("/") for pattern in LEFTOVER_PATTERNS))
    if shipped:
        fail(f"the template ships caches, databases, keys or licences: {', '.join(shipped)}")
    generated = snapshot(project.root, ignore_caches=False)
    if comparable(generated) != comparable(template):
        fail(f"the generated tree differs from the template: "
             f"{describe_difference(comparable(template), comparable(generated))}")
    note(f"generated tree equals the template ({len(template)} entries); no caches, databases "
         "or keys")


def required_files(ctx, project):
    wanted = REQUIRED_FILES + (DATABASE_FILES if project.uses_database else [])
    missing = [rel for rel in wanted if not project.has(rel)]
    if missing:
        fail(f"missing: {', '.join(missing)}")
    note("every required file is present, hidden ones included")


def uncovered(path, names):
    """The names that no pattern of the ignore file PATH matches."""
    patterns = [line.strip().rstrip("/") for line in path.read_text().splitlines()
                if line.strip() and not line.startswith("#")]
    return [name for name in names if not any(fnmatch.fnmatch(name, p) for p in patterns)]


def ignores_caches(ctx, project):
    for name, wanted in ((".gitignore", MUST_IGNORE), (".dockerignore", MUST_DOCKERIGNORE)):
        missing = uncovered(project.root / name, wanted)
        if missing:
            fail(f"{name} does not cover {', '.join(missing)}")
    note(".gitignore covers the environment, the database, .env, the signing key and every tool "
         "cache; .dockerignore keeps the secrets and the local state out of the image")


def names_no_generator(ctx, project):
    for path in sorted(project.root.rglob("*")):
        if path.is_file():
            data = path.read_bytes()
            if b"tesvo" in data.lower() or re.search(rb"(?<!\$)\{\{\s*[A-Za-z_][\w.]*\s*\}\}", data):
                fail(f"{path.relative_to(project.root)} names the generator or holds a placeholder")
    note("no file names the generator or holds a placeholder")


def packaging_metadata(ctx, project):
    meta = project.pyproject
    if meta["project"].get("requires-python") != ">=3.11":
        fail(f"requires-python is {meta['project'].get('requires-python')!r}, expected '>=3.11'")
    backend = meta.get("build-system", {})
    if backend.get("build-backend") != "hatchling.build" or not any(
            r.startswith("hatchling") for r in backend.get("requires", [])):
        fail(f"the build backend is not hatchling: {backend}")
    wheel = meta.get("tool", {}).get("hatch", {}).get("build", {}).get("targets", {}).get("wheel", {})
    if wheel.get("packages") != ["app"]:
        fail(f"[tool.hatch.build.targets.wheel] packages is {wheel.get('packages')!r}, expected ['app']")
    if "dev" not in meta.get("dependency-groups", {}):
        fail("no [dependency-groups] dev")
    note("pyproject: Python >= 3.11, hatchling, package app, a dev group")


def tool_configuration(ctx, project):
    tool = project.pyproject.get("tool", {})
    ruff = tool.get("ruff", {})
    if ruff.get("line-length") != 100 or ruff.get("target-version") != "py311":
        fail(f"ruff: line-length {ruff.get('line-length')}, target {ruff.get('target-version')}")
    missing_rules = RUFF_RULES - set(ruff.get("lint", {}).get("select", []))
    if missing_rules:
        fail(f"ruff does not select {', '.join(sorted(missing_rules))}")
    mypy = tool.get("mypy", {})
    if mypy.get("strict") is not True or "pydantic.mypy" not in mypy.get("plugins", []):
        fail(f"mypy is not strict with the pydantic plugin: {mypy}")
    pytest = tool.get("pytest", {}).get("ini_options", {})
    if "error" not in pytest.get("filterwarnings", []) or "--cov-fail-under" not in pytest.get("addopts", ""):
        fail(f"pytest must turn warnings into errors and set a coverage floor: {pytest}")
    note("ruff, mypy strict and pytest (warnings as errors, coverage floor) configured")


def site_distributions(ctx):
    """Canonical name -> distribution, for every package of the current venv."""
    site = sorted(ctx.venv.venv.glob("lib/python3*/site-packages"))
    return {canonicalize_name(d.metadata["Name"]): d
            for d in importlib.metadata.distributions(path=[str(p) for p in site])}


def top_level_modules(dist):
    """The importable top-level names a distribution installs."""
    listed = dist.read_text("top_level.txt")
    if listed:
        return set(listed.split())
    names = set()
    for file in dist.files or []:
        first = file.parts[0] if file.parts else ""
        if first in ("..", "__pycache__") or first.endswith((".dist-info", ".data")):
            continue
        if len(file.parts) > 1:
            names.add(first)
        elif first.endswith((".py", ".so", ".pyi")):
            names.add(first.split(".")[0])
    return names


def installed_with_requirements(requirements_, installed):
    """The names of REQUIREMENTS_' distributions and of everything they require, extras included."""
    reached = set()
    pending = [(canonicalize_name(r.name), set(r.extras)) for r in requirements_]
    while pending:
        name, extras = pending.pop()
        if (name, frozenset(extras)) in reached or name not in installed:
            continue
        reached.add((name, frozenset(extras)))
        for line in installed[name].requires or []:
            req = Requirement(line)
            if req.marker is None or any(req.marker.evaluate({"extra": e}) for e in extras | {""}):
                pending.append((canonicalize_name(req.name), set(req.extras)))
    return {name for name, _ in reached}


def imported_modules(project, roots):
    """The top-level names the Python under ROOTS imports from outside the project and the
    standard library (absolute imports only)."""
    names = set()
    for root in roots:
        top = project.root / root
        for path in [top] if top.is_file() else sorted(top.rglob("*.py")):
            for node in ast.walk(ast.parse(path.read_text())):
                if isinstance(node, ast.Import):
                    names.update(alias.name.split(".")[0] for alias in node.names)
                elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                    names.add(node.module.split(".")[0])
    own = {path.name.removesuffix(".py") for path in project.root.iterdir()}
    return names - own - sys.stdlib_module_names


def lower_bound(req):
    return next((s.version for s in req.specifier if s.operator == ">="), None)


def precommit_mypy(ctx, project):
    """pre-commit's mypy hook installs every library the type-checked code imports, at the floors
    the project declares: else the hook fails (or passes) where `mypy` in the venv does not."""
    config = yaml.safe_load((project.root / ".pre-commit-config.yaml").read_text())
    hooks = [hook for repo in config["repos"] for hook in repo["hooks"] if hook["id"] == "mypy"]
    if len(hooks) != 1:
        fail(f".pre-commit-config.yaml has {len(hooks)} mypy hooks, expected one")
    hook = [Requirement(line) for line in hooks[0].get("additional_dependencies", [])]
    declared = {canonicalize_name(r.name): r for r in requirements(project)}
    problems = []
    for req in hook:
        own = declared.get(canonicalize_name(req.name))
        if own is None:
            problems.append(f"it installs {req}, which the project does not declare")
        elif (lower_bound(req), req.extras) != (lower_bound(own), own.extras):
            problems.append(f"it installs {req} where the project declares {own}")
    installed = site_distributions(ctx)
    reached = installed_with_requirements(hook, installed)
    owners = {}
    for name, dist in installed.items():
        for module in top_level_modules(dist):
            owners.setdefault(module, set()).add(name)
    checked = project.pyproject["tool"]["mypy"].get("files", ["app", "tests"])
    for module in sorted(imported_modules(project, checked)):
        if module in owners and not owners[module] & reached:
            problems.append(f"{'/'.join(checked)} import {module} ({', '.join(sorted(owners[module]))}), "
                            "which it does not install")
    if problems:
        fail(f"pre-commit's mypy hook: {'; '.join(problems)}")
    note(f"pre-commit's mypy hook installs what {', '.join(checked)} import, at the declared floors "
         f"({len(hook)} packages)")


def requirements(project):
    meta = project.pyproject
    return [Requirement(dep) for dep in meta["project"]["dependencies"] + meta["dependency-groups"]["dev"]]


def extra_packages(ctx, req):
    """The packages REQ's extras add, read from the metadata installed in the current venv."""
    site = sorted(ctx.venv.venv.glob("lib/python3*/site-packages"))
    found = list(importlib.metadata.distributions(name=req.name, path=[str(p) for p in site]))
    if not found:
        return []
    added = []
    for line in found[0].requires or []:
        extra_req = Requirement(line)
        if extra_req.marker and any(extra_req.marker.evaluate({"extra": extra}) for extra in req.extras):
            added.append(extra_req.name)
    return added


def ranges_admit_both_sets(ctx, project):
    """Every dependency, and what its extras add, is pinned in every set; its range admits each pin."""
    problems = []
    for name in SETS:
        pinned = pins(name)
        for req in requirements(project):
            for package in [req.name] + extra_packages(ctx, req):
                if canonicalize_name(package) not in pinned:
                    problems.append(f"{package} (for {req}) is not in the {name} set")
            version = pinned.get(canonicalize_name(req.name))
            if version is not None and not req.specifier.contains(version, prereleases=True):
                problems.append(f"{req} does not admit {req.name} {version} ({name} set)")
    if problems:
        fail("; ".join(problems))
    note(f"every range admits every set's pins ({len(requirements(project))} dependencies)")


def hashed_requirements(ctx, project):
    """requirements.txt pins every runtime dependency inside its range, each with hashes."""
    content = (project.root / "requirements.txt").read_text().replace("\\\n", " ")
    pinned = {}
    for line in content.splitlines():
        line = line.split("#", 1)[0].strip() if not line.lstrip().startswith("--hash") else line
        match = re.match(r"([A-Za-z0-9_.\[\],-]+)==(\S+)(.*)", line.strip())
        if not match:
            continue
        if "--hash=sha256:" not in match.group(3):
            fail(f"requirements.txt: {match.group(1)} has no hash")
        pinned[canonicalize_name(re.sub(r"\[.*\]", "", match.group(1)))] = match.group(2)
    for dep in project.pyproject["project"]["dependencies"]:
        req = Requirement(dep)
        version = pinned.get(canonicalize_name(req.name))
        if version is None or not req.specifier.contains(version, prereleases=True):
            fail(f"requirements.txt pins {req.name} at {version}, outside {req}")
    note(f"requirements.txt: {len(pinned)} hashed pins, the runtime ranges admit them")


def unquoted_env_example(ctx, project):
    values = project.env_example()
    quoted = [key for key, value in values.items() if value[:1] in ("'", '"')]
    if quoted:
        fail(f".env.example quotes {', '.join(quoted)}, which docker run --env-file keeps")
    readers = list((project.root / "app").rglob("*.py")) + list(project.root.glob("compose.y*ml"))
    source = "\n".join(path.read_text() for path in readers).lower()
    unread = [key for key in values if key.lower() not in source]
    if unread:
        fail(f".env.example sets {', '.join(unread)}, which neither the app nor compose.yaml reads")
    note(f".env.example: {', '.join(values)} unquoted, each one read by the app or compose.yaml")


def ci_workflow(ctx, project):
    workflow = (project.root / ".github/workflows/ci.yml").read_text()
    if not re.search(r"^permissions:\s*\n\s+contents:\s*read\s*$", workflow, re.M):
        fail("ci.yml does not set permissions: contents: read")
    unpinned = [u for u in re.findall(r"uses:\s*(\S+)", workflow)
                if not re.fullmatch(r"[\w.-]+/[\w./-]+@[0-9a-f]{40}", u)]
    if unpinned:
        fail(f"ci.yml uses actions not pinned to a commit: {', '.join(unpinned)}")
    missing = [v for v in CI_PYTHONS if not re.search(rf"['\"]?{re.escape(v)}['\"]?", workflow)]
    if project.uses_database and "postgres" not in workflow:
        missing.append("a postgres service")
    if "FUZZ_EXAMPLES" not in workflow:
        missing.append("the long fuzz run (FUZZ_EXAMPLES)")
    if missing:
        fail(f"ci.yml lacks {', '.join(missing)}")
    note("ci.yml: read-only permissions, actions pinned to commits, 3.11-3.14, "
         + ("PostgreSQL, " if project.uses_database else "") + "long fuzz")


def dockerfile(ctx, project):
    text_ = (project.root / "Dockerfile").read_text()
    wanted = {"FROM python:3.13-slim": r"^FROM python:3\.13-slim", "a USER": r"^USER\s+(?!root)\S+",
              "a HEALTHCHECK": r"^HEALTHCHECK", "--require-hashes": r"--require-hashes",
              "uvicorn app.main:app": r"uvicorn.*app\.main:app"}
    missing = [what for what, pattern in wanted.items() if not re.search(pattern, text_, re.M)]
    instructions = "\n".join(line for line in text_.splitlines() if not line.lstrip().startswith("#"))
    if missing or re.search(r"\bcurl\b", instructions):
        fail(f"Dockerfile lacks {', '.join(missing) or '-'}, or calls curl")
    note("Dockerfile: python:3.13-slim, non-root, HEALTHCHECK, hashed requirements")


def import_touches_nothing(ctx, project):
    before = snapshot(project.root, ignore_caches=False)
    probe = run(["python", "-c", "import app.main as m\nprint(type(m.app).__name__, m.app.title)"],
                cwd=project.root, env=ctx.venv.env(PYTHONDONTWRITEBYTECODE=1))
    if probe.returncode != 0:
        fail(f"importing app.main failed:\n{text(probe.stderr)}")
    after = snapshot(project.root, ignore_caches=False)
    if after != before:
        fail(f"importing app.main changed the tree: {describe_difference(before, after)}")
    note(f"importing app.main ({text(probe.stdout).strip()}) touches no file")
