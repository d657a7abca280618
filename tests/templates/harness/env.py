"""The cached virtual environments, one per pinned version set.

ROOT/<set>/venv holds every package of constraints/<set>.txt, installed once from PyPI with
the download cache in ROOT/pip-cache. ROOT/<set>/stamp names the constraints it was built from;
a venv whose stamp does not match is built again from scratch.

The sets: floor (what Debian 13 ships), current (today's releases), lowest (the declared floors
as a user's resolver picks them with --resolution lowest-direct, written by
constraints/lowest.py). Each runs on Debian's python3; current-pyX.Y is the current set on
another interpreter the machine has (pyenv's), for the suites on every Python the projects claim.
"""

import fcntl
import hashlib
import os
import re
import shutil
import sys
import urllib.error
import urllib.request
from pathlib import Path

from .common import clean_env, fail, note, run, skip, text

HERE = Path(__file__).resolve().parent.parent
CONSTRAINTS = HERE / "constraints"
SETS = ("floor", "current", "lowest")
BASE_PYTHON = "/usr/bin/python3"
# The projects declare requires-python >=3.11.
OLDEST_PYTHON = (3, 11)
REGISTRY = "https://pypi.org/simple/pip/"
INSTALL_TIMEOUT = 900


def constraints_file(name):
    return CONSTRAINTS / f"{name.partition('-py')[0]}.txt"


def minor_of(name):
    found = re.match(r"(?:python)?(3)\.(\d+)(?:\.\d+)?$", name)
    return (int(found.group(1)), int(found.group(2))) if found else None


def interpreters():
    """Version (3, N) -> interpreter for every CPython from 3.11 on that the machine has:
    Debian's python3.N and pyenv's builds (the newest patch release of each minor version)."""
    found = {}
    for path in sorted(Path("/usr/bin").glob("python3.*")):
        minor = minor_of(path.name)
        if minor and minor >= OLDEST_PYTHON:
            found[minor] = path
    pyenv = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv") / "versions"
    builds = sorted(pyenv.glob("3.*/bin/python3"),
                    key=lambda path: [int(part) for part in re.findall(r"\d+", path.parts[-3])])
    for path in builds:
        minor = minor_of(path.parts[-3])
        if minor and minor >= OLDEST_PYTHON and minor not in found:
            found[minor] = path
    return found


def base_minor():
    return minor_of(Path(BASE_PYTHON).resolve().name)


def python_sets():
    """current-pyX.Y for every interpreter besides Debian's python3 (whose sets are the others)."""
    return [f"current-py{major}.{minor}" for major, minor in sorted(interpreters())
            if (major, minor) != base_minor()]


def all_sets():
    return [*SETS, *python_sets()]


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def pins(name):
    """Package (canonical name) -> pinned version, read from constraints/<name>.txt."""
    result = {}
    for line in constraints_file(name).read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            package, _, version = line.partition("==")
            result[canonical(package)] = version.strip()
    return result


class VersionSet:
    """One version set's cached venv under ROOT."""

    def __init__(self, root, name):
        if name not in all_sets():
            fail(f"unknown version set {name!r}; known here: {', '.join(all_sets())}")
        self.root = Path(root)
        self.name = name
        version = name.partition("-py")[2]
        self.base_python = interpreters()[minor_of(version)] if version else Path(BASE_PYTHON)
        self.home = self.root / name
        self.venv = self.home / "venv"
        self.bin = self.venv / "bin"
        self.python = self.bin / "python"
        self.stamp = self.home / "stamp"
        self.pip_cache = self.root / "pip-cache"
        self.uv_cache = self.root / "uv-cache"
        # The set's wheels, for installs that follow a README: pip installs from here without
        # the index, so the route runs as written, quickly and on exactly the pinned versions.
        self.wheelhouse = self.home / "wheelhouse"
        # The README routes are followed on the current set alone.
        self.keeps_wheels = name == "current"

    def wanted_stamp(self):
        digest = hashlib.sha256(constraints_file(self.name).read_bytes())
        digest.update(Path(BASE_PYTHON).resolve().name.encode())
        digest.update(sys.version.encode())
        if self.base_python != Path(BASE_PYTHON):
            digest.update(str(self.base_python.resolve()).encode())
        return digest.hexdigest() + "\n"

    def is_current(self):
        return self.stamp.is_file() and self.stamp.read_text() == self.wanted_stamp()

    def require(self):
        """Checks may run only on a venv built from today's constraints."""
        if not self.is_current():
            skip(f"the {self.name} venv in {self.home} is missing or stale: its fixture "
                 f"(template.env.{self.name}) did not build it, see that test's output")

    def env(self, **extra):
        """The environment commands of a check run in: the venv's bin first on PATH, and one
        hypothesis directory per set, so that the Unicode tables it builds on a first run are
        built once rather than in every fresh project (projects honour the variable)."""
        return clean_env(path_first=self.bin, VIRTUAL_ENV=self.venv, PIP_CACHE_DIR=self.pip_cache,
                         HYPOTHESIS_STORAGE_DIRECTORY=self.home / "hypothesis", **extra)

    def build(self):
        """Builds the venv unless it is current; one process at a time (checks of several
        templates may start at once, each wanting both sets)."""
        self.home.mkdir(parents=True, exist_ok=True)
        with open(self.home / "lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self._build()

    def _build(self):
        if self.is_current():
            if self.keeps_wheels and not self.wheelhouse.is_dir():
                self.fill_wheelhouse()
            note(f"the {self.name} venv is up to date ({self.venv})")
            return
        reach_registry()
        shutil.rmtree(self.wheelhouse, ignore_errors=True)
        self.stamp.unlink(missing_ok=True)
        shutil.rmtree(self.venv, ignore_errors=True)
        self.home.mkdir(parents=True, exist_ok=True)
        created = run([self.base_python, "-m", "venv", self.venv], cwd=self.home)
        if created.returncode != 0:
            fail(f"{self.base_python} -m venv failed (Debian: python3-venv):\n{text(created.stderr)}")
        self.install()
        self.verify()
        if self.keeps_wheels:
            self.fill_wheelhouse()
        self.stamp.write_text(self.wanted_stamp())
        note(f"built the {self.name} venv from {constraints_file(self.name).name}")

    def install(self):
        """The pinned set from the registry: pip puts in the set's own uv, and uv the rest, in
        a quarter of pip's time. Byte-compiled here, once: the checks may run with
        PYTHONDONTWRITEBYTECODE set, and would otherwise compile each module they import in
        every process again."""
        steps = [
            [self.python, "-m", "pip", "install", "--no-input", "--disable-pip-version-check",
             "--cache-dir", self.pip_cache, f"uv=={pins(self.name)['uv']}"],
            [self.bin / "uv", "pip", "install", "--python", self.python, "--compile-bytecode",
             "--cache-dir", self.uv_cache, "-r", constraints_file(self.name)],
        ]
        for command in steps:
            result = run(command, cwd=self.home, env=clean_env(), timeout=INSTALL_TIMEOUT)
            if result.returncode != 0:
                fail(f"installing the {self.name} set failed:\n{text(result.stdout + result.stderr)}")

    def fill_wheelhouse(self):
        partial = self.home / "wheelhouse.partial"
        shutil.rmtree(partial, ignore_errors=True)
        command = [self.python, "-m", "pip", "download", "--no-input", "--disable-pip-version-check",
                   "--no-deps", "--only-binary=:all:", "--cache-dir", self.pip_cache,
                   "-d", partial, "-r", constraints_file(self.name)]
        result = run(command, cwd=self.home, env=clean_env(), timeout=INSTALL_TIMEOUT)
        if result.returncode != 0:
            fail(f"collecting the {self.name} set's wheels failed:\n{text(result.stdout + result.stderr)}")
        partial.rename(self.wheelhouse)

    def verify(self):
        """The venv holds exactly the pinned set, and its requirements agree (pip check)."""
        check = run([self.python, "-m", "pip", "check"], cwd=self.home, env=clean_env())
        if check.returncode != 0:
            fail(f"pip check in the {self.name} venv:\n{text(check.stdout + check.stderr)}")
        frozen = run([self.python, "-m", "pip", "list", "--format=freeze", "--exclude-editable"],
                     cwd=self.home, env=clean_env())
        installed = {}
        for line in text(frozen.stdout).splitlines():
            package, _, version = line.partition("==")
            installed[canonical(package)] = version
        wanted = pins(self.name)
        # pip is pinned so that the README's `pip install --upgrade pip` finds it among the set's
        # wheels; the venv's own pip is whatever venv put there.
        for package in ("pip", "setuptools", "wheel"):
            installed.pop(package, None)
            wanted.pop(package, None)
        if installed != wanted:
            extra = sorted(set(installed.items()) - set(wanted.items()))
            missing = sorted(set(wanted.items()) - set(installed.items()))
            fail(f"the {self.name} venv differs from its pins: unpinned or other versions {extra}, "
                 f"missing {missing}; run tests/templates/constraints/refresh.py")


def reach_registry():
    """Skips, with the reason, when PyPI cannot be reached."""
    try:
        with urllib.request.urlopen(REGISTRY, timeout=20) as response:
            response.read(1)
    except (urllib.error.URLError, TimeoutError, OSError) as error:
        skip(f"cannot reach the package registry ({REGISTRY}): {error}")
