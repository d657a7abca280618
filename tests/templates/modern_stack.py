#!/usr/bin/python3
"""Checks generated projects on a current stack: Debian 13's FastAPI, Starlette, SQLAlchemy 2,
httpx, uvicorn and pytest, with pydantic 2 from a python3 that has it.

usage: modern_stack.py --cache DIR fetch
       modern_stack.py --cache DIR --tesvo BIN --scratch DIR check TEMPLATE

fetch builds the stack under DIR once: apt-get downloads the packages with a configuration of
its own (its own sources list, lists, caches and an empty package status, no update hooks), so
the system's apt setup and package database stay as they are; dpkg-deb unpacks them, and a
virtual environment of the pydantic 2 interpreter sees them beside links to that interpreter's
pydantic and the distributions pydantic needs, and nothing else of its site-packages. Later runs
reuse the stack while the package list and the interpreter stay the same. Checks run in
parallel, so building is done under a lock.

check generates TEMPLATE with the built tesvo from its own temporary prefix (as
check_template.py does), runs the project's own tests on that stack with every warning an
error, and serves it with uvicorn on a free loopback port. It builds the stack first if it is
not there, unless a fetch found the archive out of reach in the last quarter of an hour.

Exit status: 0 passed, 1 failed, 77 skipped: no python3 with pydantic 2, or Debian's archive
out of reach. A fault in a template or in the stack once it is fetched fails.
"""

import argparse
import fcntl
import json
import re
import shutil
import signal
import subprocess
import sys
import time
import tomllib
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_template as ct  # noqa: E402  (its workspace, server and HTTP helpers)

SUITE = "trixie"
# Debian's pydantic-core is compiled for Debian's Python, and pydantic 2 wants a newer
# typing-extensions than the suite has: those come from the interpreter instead.
PACKAGES = [
    "python3-fastapi", "python3-starlette", "python3-anyio", "python3-sniffio",
    "python3-sqlalchemy",
    "python3-httpx", "python3-httpcore", "python3-h11", "python3-idna", "python3-certifi",
    "python3-uvicorn", "python3-click",
    "python3-pytest", "python3-pluggy", "python3-iniconfig", "python3-packaging",
]
# Import name -> distribution, in the order the versions are reported.
REPORTED = [
    ("fastapi", "fastapi"), ("starlette", "starlette"), ("pydantic", "pydantic"),
    ("pydantic_core", "pydantic-core"), ("sqlalchemy", "SQLAlchemy"), ("httpx", "httpx"),
    ("httpcore", "httpcore"), ("anyio", "anyio"), ("uvicorn", "uvicorn"), ("pytest", "pytest"),
]
# The stack is only worth testing on if it is the new one.
AT_LEAST = {"fastapi": (0, 100), "pydantic": (2,), "SQLAlchemy": (2,), "httpx": (0, 28), "pytest": (8,)}
# The pytest 8 and anyio 4 of the suite need exceptiongroup and tomli below Python 3.11.
OLDEST_PYTHON = (3, 11)
NETWORK_TIMEOUT = 240
RETRY_AFTER = 15 * 60

# Run by the pydantic 2 interpreter: the top-level entries of pydantic and of the distributions
# it needs, recursively; a requirement with a marker counts only when it is installed.
CLOSURE = r"""
import importlib.metadata as md, re, sys
seen, todo, paths = set(), [("pydantic", False)], set()
while todo:
    name, optional = todo.pop()
    key = re.sub(r"[-_.]+", "-", name).lower()
    if key in seen:
        continue
    try:
        dist = md.distribution(name)
    except md.PackageNotFoundError:
        if optional:
            continue
        raise
    seen.add(key)
    for req in dist.requires or []:
        requirement, _, marker = req.partition(";")
        if "extra" not in marker:
            todo.append((re.match(r"[A-Za-z0-9._-]+", requirement.strip()).group(0), bool(marker.strip())))
    for file in dist.files or []:
        top = file.parts[0]
        if top not in ("..", "__pycache__") and not top.endswith(".pth"):
            paths.add(str(dist.locate_file(top)))
print("\n".join(sorted(paths)))
"""

# Run by the stack's python: the versions it runs; importing them too when asked to.
PROBE = r"""
import importlib, importlib.metadata as md, json, sys
versions = {"python": sys.version.split()[0]}
for module, dist in %r:
    if %r:
        importlib.import_module(module)
    versions[dist] = md.version(dist)
print(json.dumps(versions))
"""


class Skip(Exception):
    pass


def skip(message):
    raise Skip(message)


def tail(data, lines=15):
    return "\n".join(ct.text(data).strip().splitlines()[-lines:])


def call(command, cwd, timeout=ct.COMMAND_TIMEOUT, what=None):
    """Runs a local step of building the stack; any failure of it fails the check."""
    result = ct.run(command, cwd=cwd, env=ct.base_env(), timeout=timeout)
    if result.returncode != 0:
        ct.fail(f"{what or ' '.join(map(str, command))} exited {result.returncode}:\n"
                f"{tail(result.stdout + result.stderr)}")
    return ct.text(result.stdout)


def fetch_step(command, cwd, what):
    """Runs a step that needs the network: failing or hanging, it skips the check."""
    try:
        result = subprocess.run(command, cwd=cwd, env=ct.base_env(), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=NETWORK_TIMEOUT)
    except subprocess.TimeoutExpired:
        skip(f"{what} did not finish in {NETWORK_TIMEOUT} s")
    if result.returncode != 0:
        skip(f"{what} failed (exit {result.returncode}):\n{tail(result.stdout + result.stderr)}")


# --- the stack ----------------------------------------------------------------

def debian_archive():
    """The URI apt's own sources use for Debian's main archive, so a configured mirror is used."""
    if not (shutil.which("apt-get") and shutil.which("dpkg-deb")):
        skip("no apt-get and dpkg-deb here to fetch Debian's packages with")
    listed = ct.run(["apt-get", "indextargets", "--format", "$(REPO_URI)\t$(ORIGIN)\t$(LABEL)",
                     "Identifier: Packages"], cwd="/", env=ct.base_env())
    rows = [line.split("\t") for line in ct.text(listed.stdout).splitlines() if line.count("\t") == 2]
    for uri, origin, label in rows:
        if origin == "Debian" and label == "Debian":
            return uri
    for uri, _, _ in rows:  # lists never updated: no Release fields to go by
        if uri.rstrip("/").endswith("/debian"):
            return uri
    skip("apt's sources name no Debian archive to fetch the suite from")


def write_apt_config(apt, archive):
    for sub in ("lists/partial", "cache/archives/partial"):
        (apt / sub).mkdir(parents=True)
    (apt / "status").write_text("")
    (apt / "sources.list").write_text(
        f"deb [targets=Packages signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
        f"{archive} {SUITE} main\n")
    # Read after the system's configuration: drops its update hooks (they refresh system
    # caches) and points every file apt writes or reads for packages into this directory.
    (apt / "apt.conf").write_text(
        "#clear APT::Update::Pre-Invoke;\n"
        "#clear APT::Update::Post-Invoke;\n"
        "#clear APT::Update::Post-Invoke-Success;\n"
        f'Dir::Etc::SourceList "{apt}/sources.list";\n'
        'Dir::Etc::SourceParts "/dev/null";\n'
        'Dir::Etc::Preferences "/dev/null";\n'
        'Dir::Etc::PreferencesParts "/dev/null";\n'
        f'Dir::State::Lists "{apt}/lists";\n'
        f'Dir::State::Status "{apt}/status";\n'
        f'Dir::Cache "{apt}/cache";\n'
        'Acquire::Languages "none";\n'
        'Acquire::http::Timeout "30";\n'
        'Acquire::Retries "1";\n'
        # These directories are root's: downloading as root spares the warning that _apt cannot
        # write them. What is downloaded is checked against the signed lists all the same.
        'APT::Sandbox::User "root";\n')


def build_stack(stack, interpreter):
    shutil.rmtree(stack, ignore_errors=True)
    apt, debs, root, venv = stack / "apt", stack / "debs", stack / "root", stack / "venv"
    write_apt_config(apt, debian_archive())
    apt_get = ["apt-get", "-q", "-c", str(apt / "apt.conf")]
    fetch_step(apt_get + ["--error-on=any", "update"], stack, f"apt-get update of Debian {SUITE}")
    policy = call(["apt-cache", "-c", str(apt / "apt.conf"), "policy", *PACKAGES], stack)
    missing = [name for name, candidate in re.findall(r"^(\S+):\n(?:  .*\n)*?  Candidate: (\S+)", policy, re.M)
               if candidate == "(none)"]
    missing += [name for name in PACKAGES if not re.search(rf"^{re.escape(name)}:$", policy, re.M)]
    if missing:
        ct.fail(f"Debian {SUITE} has no {', '.join(sorted(set(missing)))}; update PACKAGES")
    debs.mkdir()
    fetch_step(apt_get + ["download", *PACKAGES], debs, f"apt-get download from Debian {SUITE}")
    for deb in sorted(debs.glob("*.deb")):
        call(["dpkg-deb", "-x", str(deb), str(root)], stack)
    dist_packages = root / "usr/lib/python3/dist-packages"
    if not dist_packages.is_dir():
        ct.fail(f"the packages left no {dist_packages}")

    call([interpreter, "-m", "venv", "--without-pip", str(venv)], stack)
    python = venv / "bin" / "python"
    site = Path(call([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"], stack).strip())
    for entry in call([interpreter, "-c", CLOSURE], stack, what="listing pydantic's distributions").split():
        (site / Path(entry).name).symlink_to(entry)
    (site / f"debian-{SUITE}.pth").write_text(f"{dist_packages}\n")
    # Compiled once here: the checks run with PYTHONDONTWRITEBYTECODE, which still reads them.
    call([str(python), "-m", "compileall", "-q", "-j", "0", str(dist_packages)], stack)
    shutil.rmtree(apt)
    shutil.rmtree(debs)
    return python


def probe(python, imports):
    result = ct.run([str(python), "-W", "error", "-c", PROBE % (REPORTED, imports)], cwd="/", env=ct.base_env())
    if result.returncode != 0:
        return None, tail(result.stderr)
    return json.loads(result.stdout), None


def version_tuple(version):
    return tuple(int(part) for part in re.findall(r"\d+", version)[:3])


def ensure_stack(cache, retry):
    """The stack's python and the versions it runs, built first if it is missing or stale.

    A fetch that could not reach the archive is remembered for a while, and checks that are
    not told to retry skip at once rather than each waiting for the network again.
    """
    interpreter = ct.pydantic2_python()
    if interpreter is None:
        skip("no python3 with pydantic 2 on PATH (set TESVO_PYDANTIC2_PYTHON to name one)")
    version = call([interpreter, "-c", "import sys; print(*sys.version_info[:2])"], "/").split()
    if tuple(map(int, version)) < OLDEST_PYTHON:
        skip(f"{interpreter} is Python {'.'.join(version)}; Debian {SUITE}'s pytest and anyio need "
             f"{'.'.join(map(str, OLDEST_PYTHON))} or newer without more packages")
    cache.mkdir(parents=True, exist_ok=True)
    stack = cache / "stack"
    wanted = {"suite": SUITE, "packages": PACKAGES, "interpreter": interpreter}
    with open(cache / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        python = stack / "venv" / "bin" / "python"
        ready = stack / "ready.json"
        unreachable = cache / "unreachable"
        versions = None
        if ready.exists() and json.loads(ready.read_text()) == wanted:
            # None: the interpreter's pydantic moved, and the links to it are dangling.
            versions, _ = probe(python, imports=False)
        if versions is None:
            if not retry and unreachable.exists() and time.time() - unreachable.stat().st_mtime < RETRY_AFTER:
                skip(f"not retried here, since a fetch in the last {RETRY_AFTER // 60} minutes gave: "
                     f"{unreachable.read_text()}")
            try:
                python = build_stack(stack, interpreter)
            except Skip as reason:
                unreachable.write_text(str(reason))
                raise
            unreachable.unlink(missing_ok=True)
            versions, error = probe(python, imports=True)
            if versions is None:
                ct.fail(f"the fetched stack does not import:\n{error}")
            ready.write_text(json.dumps(wanted))
    too_old = [f"{dist} {versions[dist]}" for dist, least in AT_LEAST.items()
               if version_tuple(versions[dist]) < least]
    if too_old:
        ct.fail(f"the stack is not the current one: {', '.join(too_old)}")
    ct.note(f"Python {versions['python']} ({interpreter}) with Debian {SUITE}'s packages: "
            + ", ".join(f"{dist} {versions[dist]}" for _, dist in REPORTED))
    return python, versions


# --- the checks ---------------------------------------------------------------

def check_ranges(project, versions):
    """The project's declared ranges admit the versions it is tested on here."""
    pyproject = tomllib.loads((project / "pyproject.toml").read_text())
    declared = pyproject["project"]["dependencies"] + pyproject["project"]["optional-dependencies"]["test"]
    tested = {canonicalize_name(dist): version for dist, version in versions.items()}
    for req in map(Requirement, declared):
        version = tested.get(canonicalize_name(req.name))
        if version is not None and not req.specifier.contains(version, prereleases=True):
            ct.fail(f"pyproject.toml: {req} does not admit {req.name} {version}, which it is tested on here")
    ct.note("pyproject.toml's ranges admit every version tested here")


def check(args):
    python, versions = ensure_stack(args.cache, retry=False)
    templates_root = args.tesvo.resolve().parent.parent / "templates"
    if not (templates_root / args.template).is_dir():
        ct.fail(f"no staged template {templates_root / args.template}")
    ws = ct.Workspace(args.tesvo, templates_root, args.scratch, args.template, "modern")
    try:
        project = ws.generate()
        check_ranges(project, versions)
        before = ct.listing(project)
        result = ct.run([str(python), "-m", "pytest", "-W", "error", "-p", "no:cacheprovider", "-rs"],
                        cwd=project, env=ct.base_env(SQLALCHEMY_WARN_20="1"))
        output = ct.text(result.stdout + result.stderr)
        summary = output.strip().splitlines()[-1] if output.strip() else ""
        if result.returncode != 0:
            ct.fail(f"the project's tests failed on the current stack (exit {result.returncode}):\n{output}")
        if not re.search(r"\d+ passed", summary) or re.search(r"skipped|xfail|warning", summary):
            ct.fail(f"unexpected test summary: {summary}")
        ct.note(f"pytest on the current stack, warnings as errors: {summary.strip('= ')}")
        if ct.listing(project) != before:
            ct.fail(f"the test run left files behind: {ct.describe_difference(before, ct.listing(project))}")
        command = [str(python), "-W", "error::DeprecationWarning", "-m", "uvicorn", "app.main:app"]
        with ct.Server(command, project, ct.base_env(), ws.root / "server.log") as server:
            ct.exercise_server(server.port, "FastAPI app")
            log = server.log()
        if "warning" in log.lower():
            ct.fail(f"the server warned:\n{log}")
        ct.note("served by the current uvicorn without a warning")
    finally:
        ws.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", type=Path, required=True, help="where the stack is built and kept")
    parser.add_argument("--tesvo", type=Path, help="the built tesvo binary (check)")
    parser.add_argument("--scratch", type=Path, help="parent of this run's scratch directory (check)")
    parser.add_argument("step", choices=["fetch", "check"])
    parser.add_argument("template", nargs="?")
    args = parser.parse_args()
    if args.step == "check" and not (args.tesvo and args.scratch and args.template):
        parser.error("check needs --tesvo, --scratch and a template")

    # A TERM from CTest's timeout still runs the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        if args.step == "fetch":
            ensure_stack(args.cache, retry=True)
        else:
            check(args)
    except Skip as reason:
        print(f"SKIP: {reason}")
        return ct.SKIP
    except ct.CheckFailed as error:
        print(f"FAIL: {error}")
        return 1
    print(f"PASS: {args.step} {args.template or ''}".rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
