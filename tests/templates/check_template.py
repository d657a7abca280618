#!/usr/bin/python3
"""Generates one shipped template with the built tesvo and checks the project it gives.

usage: check_template.py --tesvo BIN --scratch DIR [--source DIR] CHECK TEMPLATE

Every run makes its own scratch directory under DIR with an install-like prefix
(PREFIX/bin/tesvo beside PREFIX/templates, copied from the build tree), generates
TEMPLATE into it, runs CHECK and removes the directory again. Servers it starts
are stopped on every way out, and die with this process if it is killed.

Exit status: 0 passed, 1 failed, 77 skipped (CTest's SKIP_RETURN_CODE).
"""

import argparse
import ast
import contextlib
import ctypes
import fnmatch
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tomllib
import urllib.error
import urllib.request
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

HERE = Path(__file__).resolve().parent
DEBIAN_PYTHON = "/usr/bin/python3"
SKIP = 77
COMMAND_TIMEOUT = 120

# Files every generated project must hold, hidden ones included.
REQUIRED_FILES = [
    "README.md", "pyproject.toml", "requirements.txt", "Dockerfile", ".dockerignore",
    ".gitignore", ".env.example", ".github/workflows/ci.yml", "app/__init__.py", "app/main.py",
]
# Names a template must never ship, and the generated project's .gitignore must cover.
LEFTOVER_PATTERNS = ["__pycache__", ".pytest_cache", "*.pyc", "*.pyo", "*.db", "*.sqlite3", ".env"]
MUST_IGNORE = [".env", "app.db", "__pycache__", ".pytest_cache", "x.pyc"]
# Settings a developer's shell might export; the zero-configuration checks drop them.
SETTING_NAMES = ["APP_NAME", "DATABASE_URL", "STORAGE"]

# Third-party import -> (distribution it comes from, Debian package that provides it).
LIBRARIES = {
    "fastapi": ("fastapi", "python3-fastapi"),
    "starlette": ("fastapi", "python3-fastapi"),
    "pydantic": ("pydantic", "python3-fastapi"),
    "sqlalchemy": ("sqlalchemy", "python3-sqlalchemy"),
    "uvicorn": ("uvicorn", "python3-uvicorn"),
    "httpx": ("httpx", "python3-httpx"),
    "pytest": ("pytest", "python3-pytest"),
}
# Recent releases the dependency ranges must admit, beside the installed Debian ones.
CURRENT_RELEASES = {
    "fastapi": "0.142.2", "pydantic": "2.13.5", "sqlalchemy": "2.0.54",
    "uvicorn": "0.54.0", "httpx": "0.28.1", "pytest": "9.1.1",
}

# Imports that break each template's architecture, appended one at a time to a
# module: the architecture test must then fail for that module alone. The cases
# marked allowed are imports the rules permit, which must not fail.
LAYER_CASES = {
    "clean": [
        ("app/domain/entities.py", "from app.infrastructure import database", "violation"),
        ("app/domain/ports.py", "import sqlalchemy", "violation"),
        ("app/domain/errors.py", "from ..application import items", "violation"),
        ("app/application/items.py", "from app.api import schemas", "violation"),
        ("app/application/items.py", "from fastapi import HTTPException", "violation"),
        ("app/infrastructure/database.py", "from app.api.dependencies import get_session", "violation"),
        ("app/core/settings.py", "from app.domain import entities", "violation"),
        ("app/api/routers/items.py", "from app.domain.entities import Item", "allowed"),
        ("app/application/items.py", "from ..domain import errors", "allowed"),
    ],
    "hexagonal": [
        ("app/core/services.py", "from app.adapters.outbound.memory.repository import InMemoryItemRepository", "violation"),
        ("app/core/model.py", "import pydantic", "violation"),
        ("app/adapters/inbound/http/routes.py", "from app.adapters.outbound.sql.database import Database", "violation"),
        ("app/adapters/inbound/http/schemas.py", "from ...outbound.sql import tables", "violation"),
        ("app/adapters/outbound/sql/repository.py", "from app.adapters.outbound.memory import repository", "violation"),
        ("app/adapters/outbound/memory/repository.py", "from app.bootstrap import create_app", "violation"),
        ("app/adapters/outbound/memory/repository.py", "import sqlalchemy", "violation"),
        ("app/main.py", "from app.adapters.outbound.sql.database import Database", "violation"),
        ("app/adapters/outbound/sql/repository.py", "from app.core.services import ItemService", "allowed"),
    ],
    "layered": [
        ("app/routers/items.py", "from app.repositories.items import ItemRepository", "violation"),
        ("app/routers/items.py", "from sqlalchemy.orm import Session", "violation"),
        ("app/services/items.py", "from fastapi import HTTPException", "violation"),
        ("app/repositories/items.py", "from app.services.items import ItemService", "violation"),
        ("app/models.py", "from app.schemas import ItemRead", "violation"),
        ("app/schemas.py", "from app.models import Item", "violation"),
        ("app/services/items.py", "from app.models import Item", "allowed"),
    ],
}


class CheckFailed(Exception):
    pass


def fail(message):
    raise CheckFailed(message)


def note(message):
    print(f"ok: {message}", flush=True)


def run(command, cwd, env=None, timeout=COMMAND_TIMEOUT):
    try:
        return subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        fail(f"{shlex.join(map(str, command))} did not finish in {timeout} s")


def text(data):
    return data.decode("utf-8", "replace")


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in SETTING_NAMES and k != "PYTHONPATH"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


# --- the generated tree -----------------------------------------------------

def listing(root):
    """Map of relative path -> file bytes (None for directories), hidden entries included."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath, name)
            rel = path.relative_to(root).as_posix()
            entries[rel] = None if path.is_dir() else path.read_bytes()
    return entries


def leftovers(entries):
    return sorted(rel for rel in entries
                  if any(fnmatch.fnmatch(part, pattern)
                         for part in rel.split("/") for pattern in LEFTOVER_PATTERNS))


def describe_difference(expected, actual):
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    changed = sorted(rel for rel in set(expected) & set(actual) if expected[rel] != actual[rel])
    parts = []
    for label, names in (("missing", missing), ("unexpected", extra), ("changed", changed)):
        if names:
            parts.append(f"{label}: {', '.join(names[:10])}")
    return "; ".join(parts)


class Workspace:
    """A scratch directory with an install-like prefix and the generated project."""

    def __init__(self, tesvo, templates_root, scratch_parent, template, check):
        scratch_parent.mkdir(parents=True, exist_ok=True)
        self.root = Path(tempfile.mkdtemp(prefix=f"{template}-{check}-", dir=scratch_parent))
        self.template = template
        self.prefix = self.root / "prefix"
        self.project = self.root / "project"
        (self.prefix / "bin").mkdir(parents=True)
        shutil.copy2(tesvo, self.prefix / "bin" / "tesvo")
        copy = run(["cp", "-a", str(templates_root), str(self.prefix / "templates")], cwd=self.root)
        if copy.returncode != 0:
            fail(f"cp -a of {templates_root} failed: {text(copy.stderr)}")

    def generate(self):
        result = run([str(self.prefix / "bin" / "tesvo"), "init", "--type", self.template,
                      "--target", str(self.project)], cwd=self.root)
        expected = f"\x1b[36mGenerating {self.template} architecture...\x1b[0m\n".encode()
        if result.returncode != 0:
            fail(f"tesvo init exited {result.returncode}: {result.stderr!r}")
        if result.stdout:
            fail(f"tesvo init wrote to stdout: {result.stdout!r}")
        if result.stderr != expected:
            fail(f"tesvo init stderr {result.stderr!r}, expected {expected!r}")
        note(f"tesvo init --type {self.template} generated {self.project}")
        return self.project

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


# --- servers ----------------------------------------------------------------

def die_with_parent():
    # The server gets SIGKILL if this checker dies first, whatever kills it.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def request(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class Server:
    """A uvicorn command on a free loopback port, stopped with its whole process group."""

    def __init__(self, command, cwd, env, log_path):
        self.command, self.cwd, self.env, self.log_path = command, cwd, env, log_path
        self.process = None
        self.port = None

    def __enter__(self):
        for _attempt in range(5):
            self.port = free_port()
            log = open(self.log_path, "wb")
            self.process = subprocess.Popen(
                self.command + ["--host", "127.0.0.1", "--port", str(self.port)],
                cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=die_with_parent)
            log.close()
            try:
                ready = self._wait_ready()
            except BaseException:
                # __exit__ does not run when __enter__ fails.
                self.stop()
                raise
            if ready:
                note(f"{shlex.join(self.command)} answers on 127.0.0.1:{self.port}")
                return self
            output = self.log()
            self.stop()
            if "address already in use" not in output.lower():
                fail(f"server did not come up:\n{output}")
        fail("no free port after 5 attempts")

    def _wait_ready(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                request(self.port, "GET", "/health")
                return True
            except OSError:
                time.sleep(0.1)
        fail(f"server not answering after 60 s:\n{self.log()}")

    def log(self):
        return text(Path(self.log_path).read_bytes())

    def stop(self):
        if self.process is None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        # Workers of a reloading server may outlive the group leader for a moment.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process = None

    def __exit__(self, *exc):
        self.stop()


def json_of(status, body, expected_status, what):
    if status != expected_status:
        fail(f"{what}: status {status}, expected {expected_status}: {text(body)}")
    return json.loads(body) if body else None


def exercise_server(port, expected_title):
    health = json_of(*request(port, "GET", "/health"), 200, "GET /health")
    if health != {"status": "ok"}:
        fail(f"GET /health answered {health}")
    openapi = json_of(*request(port, "GET", "/openapi.json"), 200, "GET /openapi.json")
    if openapi["info"]["title"] != expected_title:
        fail(f"API title {openapi['info']['title']!r}, expected the default {expected_title!r}")
    if "/health" not in openapi["paths"]:
        fail("/openapi.json does not list /health")
    status, page = request(port, "GET", "/docs")
    if status != 200 or b"swagger" not in page.lower():
        fail(f"GET /docs, which the README points to: status {status}")
    note("GET /health is 200, /openapi.json lists the API, /docs serves its page")
    if "/items" not in openapi["paths"]:
        return False
    created = json_of(*request(port, "POST", "/items", {"name": "widget", "price": 2.5}), 201, "POST /items")
    item_path = f"/items/{created['id']}"
    if json_of(*request(port, "GET", item_path), 200, f"GET {item_path}") != created:
        fail(f"GET {item_path} does not return the created item")
    json_of(*request(port, "POST", "/items", {"name": "widget", "price": 1}), 409, "POST of a taken name")
    json_of(*request(port, "POST", "/items", {"name": "", "price": 1}), 422, "POST of an empty name")
    json_of(*request(port, "DELETE", item_path), 204, f"DELETE {item_path}")
    json_of(*request(port, "GET", item_path), 404, f"GET {item_path} after DELETE")
    note("items round trip through the server: 201, 200, 409, 422, 204, 404")
    return True


# --- source analysis --------------------------------------------------------

def python_files(project, top):
    return sorted((project / top).rglob("*.py"))


def top_level_imports(path):
    names = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module)
            names.update(f"{node.module}.{alias.name}" for alias in node.names)
    return names


def third_party(names, project):
    local = {"app", "conftest"} | {p.stem for p in (project / "tests").glob("*.py")}
    return {name.split(".")[0] for name in names} - set(sys.stdlib_module_names) - local


def libraries_used(project, top):
    names = set()
    for path in python_files(project, top):
        names |= top_level_imports(path)
    if "fastapi.testclient" in names:
        names.add("httpx")  # TestClient runs on httpx
    return names, third_party(names, project)


def requirements_of(path):
    reqs = []
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line and not line.startswith("-r"):
            reqs.append(Requirement(line))
    return reqs


def by_name(reqs):
    return {canonicalize_name(req.name): str(req.specifier) for req in reqs}


def check_ranges(reqs, where):
    for req in reqs:
        name = canonicalize_name(req.name)
        probe = run([DEBIAN_PYTHON, "-c", f"import importlib.metadata as m; print(m.version({req.name!r}))"], cwd="/")
        if probe.returncode != 0:
            fail(f"{req.name} is not installed for {DEBIAN_PYTHON}")
        installed = text(probe.stdout).strip()
        for version, stack in ((installed, "Debian's"), (CURRENT_RELEASES.get(name), "the current")):
            if version is None:
                fail(f"{where}: no current release known for {req.name}; add it to CURRENT_RELEASES")
            if not req.specifier.contains(version, prereleases=True):
                fail(f"{where}: {req} does not admit {stack} {req.name} {version}")
    note(f"{where}: every range admits Debian's and the current releases")


# --- the checks -------------------------------------------------------------

def check_tree(ws, args):
    project = ws.generate()
    staged = listing(ws.prefix / "templates" / ws.template)
    generated = listing(project)
    if generated != staged:
        fail(f"generated tree differs from the template: {describe_difference(staged, generated)}")
    note(f"generated tree equals the template ({len(generated)} entries)")
    if args.source:
        source = listing(args.source / ws.template)
        if leftovers(source):
            fail(f"source template holds caches or databases: {', '.join(leftovers(source))}")
        if source != generated:
            fail(f"generated tree differs from the source template (stale build/templates? build again): "
                 f"{describe_difference(source, generated)}")
        note("generated tree equals the source template")
    missing = [rel for rel in REQUIRED_FILES if rel not in generated]
    if missing:
        fail(f"missing: {', '.join(missing)}")
    if not list((project / "tests").glob("test_*.py")):
        fail("no tests/test_*.py")
    if leftovers(generated):
        fail(f"template ships caches or databases: {', '.join(leftovers(generated))}")
    note("required files present, hidden ones included; no caches or databases")

    ignored = [line.strip() for line in (project / ".gitignore").read_text().splitlines()
               if line.strip() and not line.startswith("#")]
    for name in MUST_IGNORE:
        if not any(fnmatch.fnmatch(name, pattern.rstrip("/")) for pattern in ignored):
            fail(f".gitignore does not cover {name}")
    for rel, data in generated.items():
        if data is not None and (b"tesvo" in data.lower() or re.search(rb"(?<!\$)\{\{", data)):
            fail(f"{rel} names the generator or holds a placeholder")
    if "this project" not in (project / "README.md").read_text().lower():
        fail("README.md does not speak of \"this project\"")
    note(".gitignore covers .env, databases and caches; nothing to substitute")

    pyproject = tomllib.loads((project / "pyproject.toml").read_text())
    pytest_options = pyproject["tool"]["pytest"]["ini_options"]
    if pytest_options.get("pythonpath") != ["."]:
        fail(f"pytest pythonpath is {pytest_options.get('pythonpath')!r}, expected ['.']")
    runtime = [Requirement(dep) for dep in pyproject["project"]["dependencies"]]
    testing = [Requirement(dep) for dep in pyproject["project"]["optional-dependencies"]["test"]]
    if by_name(runtime) != by_name(requirements_of(project / "requirements.txt")):
        fail("requirements.txt and pyproject.toml dependencies differ")
    dev = project / "requirements-dev.txt"
    if dev.exists():
        if "-r requirements.txt" not in dev.read_text().splitlines():
            fail("requirements-dev.txt does not include requirements.txt")
        if by_name(testing) != by_name(requirements_of(dev)):
            fail("requirements-dev.txt and pyproject.toml test dependencies differ")
    check_ranges(runtime + testing, "pyproject.toml")
    _, app_libraries = libraries_used(project, "app")
    _, test_libraries = libraries_used(project, "tests")
    runtime_names = set(by_name(runtime))
    for library in sorted(app_libraries | test_libraries | {"uvicorn"}):
        if library not in LIBRARIES:
            fail(f"{library} is imported but this check knows no package for it")
        needed = LIBRARIES[library][0]
        allowed = runtime_names if library in app_libraries | {"uvicorn"} else runtime_names | set(by_name(testing))
        if needed not in allowed:
            fail(f"{library} is used but {needed} is not among the dependencies")
    note("the dependencies cover every import")

    dockerfile = (project / "Dockerfile").read_text()
    if not re.search(r"^CMD .*uvicorn.*app\.main:app", dockerfile, re.M):
        fail("Dockerfile does not run uvicorn on app.main:app")
    workflow = (project / ".github/workflows/ci.yml").read_text()
    if not re.search(r"^jobs:", workflow, re.M) or not re.search(r"\bpython3? -m pytest\b", workflow):
        fail("the CI workflow has no job that runs python -m pytest")
    env_keys = [line.split("=", 1)[0] for line in (project / ".env.example").read_text().splitlines()
                if line.strip() and not line.startswith("#")]
    app_source = "".join(path.read_text() for path in python_files(project, "app"))
    for key in env_keys:
        if f'"{key}"' not in app_source:
            fail(f".env.example sets {key}, which the app never reads")
    # Loaded the way the README says, .env.example must give a working app with the defaults.
    loaded = run(["bash", "-c", "set -a; . ./.env.example; set +a; exec /usr/bin/python3 -c "
                  "'import app.main as m; print(m.app.title)'"],
                 cwd=project, env=base_env(PYTHONPATH=str(project)))
    if loaded.returncode != 0 or loaded.stderr or text(loaded.stdout).strip() != "FastAPI app":
        fail(f"loading .env.example with `set -a; . ./.env.example` gives {loaded.stdout!r} {loaded.stderr!r}")
    note(f"Dockerfile serves app.main:app; CI runs pytest; .env.example holds {', '.join(env_keys)} and loads")

    before = listing(project)
    probe = run([DEBIAN_PYTHON, "-c",
                 "import fastapi, app.main as m\n"
                 "assert isinstance(m.app, fastapi.FastAPI)\n"
                 "assert m.create_app() is not m.app\n"
                 "print(m.app.title)"], cwd=project, env=base_env(PYTHONPATH=str(project)))
    if probe.returncode != 0:
        fail(f"importing app.main failed:\n{text(probe.stderr)}")
    if listing(project) != before:
        fail(f"importing app.main changed the tree: {describe_difference(before, listing(project))}")
    note(f"app.main exposes app (title {text(probe.stdout).strip()!r}) from create_app(); importing it touches no file")


def pytest_command(*extra):
    return [DEBIAN_PYTHON, "-m", "pytest", "-W", "error::DeprecationWarning", "-p", "no:cacheprovider", *extra]


def check_pytest(ws, args):
    project = ws.generate()
    before = listing(project)
    result = run(pytest_command("-rs"), cwd=project, env=base_env(SQLALCHEMY_WARN_20="1"))
    output = text(result.stdout + result.stderr)
    summary = output.strip().splitlines()[-1] if output.strip() else ""
    if result.returncode != 0:
        fail(f"the project's tests failed (exit {result.returncode}):\n{output}")
    if not re.search(r"\d+ passed", summary) or re.search(r"skipped|xfail|warning", summary):
        fail(f"unexpected test summary: {summary}")
    note(f"pytest on Debian's stack: {summary.strip('= ')}")
    after = listing(project)
    if after != before:
        fail(f"the test run left files behind: {describe_difference(before, after)}")
    note("the test run left no database, cache or other file in the project")


def check_serve(ws, args):
    project = ws.generate()
    command = [DEBIAN_PYTHON, "-m", "uvicorn", "app.main:app"]
    with Server(command, project, base_env(), ws.root / "server.log") as server:
        uses_database = exercise_server(server.port, "FastAPI app")
    databases = sorted(p.name for p in project.glob("*.db"))
    if uses_database and databases != ["app.db"]:
        fail(f"the default database is not ./app.db in the working directory: {databases}")
    if not uses_database and databases:
        fail(f"a project without storage made {databases}")
    note("the zero-configuration default database is ./app.db" if uses_database else "no database made")


def check_pyflakes(ws, args):
    project = ws.generate()
    result = run(["pyflakes3", "."], cwd=project, env=base_env())
    if result.returncode != 0 or result.stdout or result.stderr:
        fail(f"pyflakes3 reports:\n{text(result.stdout + result.stderr)}")
    note("pyflakes3 finds nothing")


def readme_blocks(readme):
    return re.findall(r"^```sh\n(.*?)^```", readme, re.M | re.S)


def check_readme(ws, args):
    """Follows the README's Debian route exactly as written, with only Debian's python3 on PATH."""
    project = ws.generate()
    readme = (project / "README.md").read_text()
    blocks = [block for block in readme_blocks(readme) if "apt-get install" in block]
    if len(blocks) != 1:
        fail(f"README.md has {len(blocks)} sh blocks with apt-get install, expected 1")
    _, libraries = libraries_used(project, ".")
    wanted = {LIBRARIES[library][1] for library in libraries | {"uvicorn"}}
    env = {"PATH": "/usr/bin:/bin", "HOME": str(ws.root), "LANG": "C.UTF-8"}
    served = tested = False
    for line in blocks[0].splitlines():
        words = shlex.split(line)
        if not words:
            continue
        if words[:1] == ["sudo"]:
            words = words[1:]
        if words[:2] == ["apt-get", "install"]:
            packages = [word for word in words[2:] if not word.startswith("-")]
            if not wanted <= set(packages):
                fail(f"README's apt-get line lacks {sorted(wanted - set(packages))}")
            for package in packages:
                status = run(["dpkg-query", "-W", "-f=${Status}", package], cwd="/")
                if b"install ok installed" not in status.stdout:
                    fail(f"{package} from the README is not installed here (scripts/deps.sh --test installs it)")
            note(f"README installs {' '.join(packages)}, which cover every import and are installed")
        elif words[:3] == ["python3", "-m", "pytest"]:
            result = run(words, cwd=project, env=env)
            output = text(result.stdout + result.stderr)
            if result.returncode != 0:
                fail(f"`{line}` failed:\n{output}")
            note(f"`{line}`: {output.strip().splitlines()[-1].strip('= ')}")
            tested = True
        elif words[:3] == ["python3", "-m", "uvicorn"]:
            with Server(words, project, env, ws.root / "server.log") as server:
                exercise_server(server.port, "FastAPI app")
            served = True
        else:
            fail(f"README's Debian block has a step this check does not know: {line}")
    if not (tested and served):
        fail("README's Debian block must both test and serve the project")
    for block in readme_blocks(readme):
        for match in re.finditer(r"-r (\S+)", block):
            if not (project / match.group(1)).is_file():
                fail(f"README installs from {match.group(1)}, which the project lacks")


def check_layers(ws, args):
    """The project's architecture test fails on each forbidden import, for that module alone."""
    project = ws.generate()
    cases = LAYER_CASES.get(ws.template)
    if cases is None:
        fail(f"{ws.template} has an architecture test but no cases here")
    command = pytest_command("--noconftest", "-q", "-rf", "tests/test_architecture.py")
    baseline = run(command, cwd=project, env=base_env())
    if baseline.returncode != 0:
        fail(f"the architecture test fails on the generated project:\n{text(baseline.stdout)}")
    for rel, line, kind in cases:
        path = project / rel
        original = path.read_bytes()
        path.write_bytes(original + line.encode() + b"\n")
        try:
            result = run(command, cwd=project, env=base_env())
        finally:
            path.write_bytes(original)
        output = text(result.stdout + result.stderr)
        failed = re.findall(r"^FAILED \S+\[(.*?)\]", output, re.M)
        if kind == "allowed":
            if result.returncode != 0:
                fail(f"`{line}` in {rel} is allowed, yet the architecture test fails:\n{output}")
        elif result.returncode != 1 or failed != [rel]:
            fail(f"`{line}` in {rel} should fail the architecture test for {rel} alone:\n{output}")
        note(f"{kind}: `{line}` in {rel}")


def pydantic2_python():
    """A python3 on PATH whose pydantic is version 2, or None."""
    probe = "import pydantic, sys; print(sys.executable) if pydantic.VERSION.startswith('2') else sys.exit(1)"
    candidates = [os.environ.get("TESVO_PYDANTIC2_PYTHON")]
    candidates += [str(Path(d, "python3")) for d in os.environ.get("PATH", "").split(os.pathsep) if d]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            result = run([candidate, "-c", probe], cwd="/", timeout=60)
            if result.returncode == 0:
                return text(result.stdout).strip()
    return None


def pydantic_only_modules(project):
    """Modules of app that need nothing but the standard library and pydantic, imports of app included."""
    modules = {}
    for path in python_files(project, "app"):
        parts = path.relative_to(project).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        modules[name] = top_level_imports(path)
    pure = set(modules)
    changed = True
    while changed:
        changed = False
        for name in sorted(pure):
            ok = True
            for imported in modules[name]:
                top = imported.split(".")[0]
                if top == "app":
                    # "from app.x import y" names a module or an attribute of one
                    target = imported if imported in modules else imported.rpartition(".")[0]
                    ok &= target in pure or target == ""
                elif top not in sys.stdlib_module_names and top != "pydantic":
                    ok = False
            if not ok:
                pure.discard(name)
                changed = True
    return sorted(pure)


def check_pydantic2(ws, args):
    interpreter = pydantic2_python()
    if interpreter is None:
        print("SKIP: no python3 with pydantic 2 on PATH (set TESVO_PYDANTIC2_PYTHON to name one)")
        sys.exit(SKIP)
    project = ws.generate()
    env = base_env(PYTHONPATH=str(project))
    version = run([interpreter, "-c", "import pydantic; print(pydantic.VERSION)"], cwd=project, env=env)
    modules = pydantic_only_modules(project)
    script = "import importlib\nfor name in %r:\n    importlib.import_module(name)\n" % modules
    result = run([interpreter, "-W", "error", "-c", script], cwd=project, env=env)
    if result.returncode != 0:
        fail(f"importing {modules} on pydantic 2 failed:\n{text(result.stderr)}")
    note(f"{interpreter} (pydantic {text(version.stdout).strip()}) imports {', '.join(modules)}")
    cases = HERE / "pydantic2" / f"{ws.template}.py"
    if cases.exists():
        result = run([interpreter, "-W", "error", str(cases)], cwd=project, env=env)
        if result.returncode != 0:
            fail(f"{cases.name} failed on pydantic 2:\n{text(result.stdout + result.stderr)}")
        note(f"{cases.name}: {text(result.stdout).strip()}")


CHECKS = {
    "tree": check_tree, "pytest": check_pytest, "serve": check_serve, "pyflakes": check_pyflakes,
    "readme": check_readme, "layers": check_layers, "pydantic2": check_pydantic2,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tesvo", type=Path, required=True, help="the built tesvo binary")
    parser.add_argument("--scratch", type=Path, required=True, help="parent of this run's scratch directory")
    parser.add_argument("--source", type=Path, help="the source templates directory, for the tree check")
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("template")
    args = parser.parse_args()

    # A TERM from CTest's timeout still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    templates_root = args.tesvo.resolve().parent.parent / "templates"
    if not (templates_root / args.template).is_dir():
        print(f"FAIL: no staged template {templates_root / args.template}")
        return 1
    ws = Workspace(args.tesvo, templates_root, args.scratch, args.template, args.check)
    try:
        CHECKS[args.check](ws, args)
    except CheckFailed as error:
        print(f"FAIL: {error}")
        return 1
    finally:
        ws.remove()
    print(f"PASS: {args.check} {args.template}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
