"""What every check shares: running commands, failing, skipping, and tree snapshots."""

import os
import shlex
import subprocess
import sys
from pathlib import Path

SKIP = 77
COMMAND_TIMEOUT = 300

# Settings a developer's shell might export; every command runs without them.
SETTING_NAMES = ("APP_NAME", "DATABASE_URL", "TEST_DATABASE_URL", "CORS_ORIGINS", "LOG_LEVEL",
                 "AUTO_MIGRATE", "FUZZ_EXAMPLES", "PYTHONPATH", "VIRTUAL_ENV", "FORWARDED_ALLOW_IPS",
                 "MAX_BODY_BYTES", "SECRET_KEY", "SECRET_KEY_FILE", "ACCESS_TOKEN_EXPIRE_MINUTES",
                 "ENVIRONMENT")

# Tool caches a generated project's .gitignore lists; a run may leave these behind.
CACHE_NAMES = frozenset({".coverage", ".pytest_cache", ".mypy_cache", ".ruff_cache",
                         "__pycache__", ".venv"})


class CheckFailed(Exception):
    pass


class CheckSkipped(Exception):
    pass


def fail(message):
    raise CheckFailed(message)


def skip(reason):
    """Skips the check (exit 77); on CI, where nothing may skip, the reason fails it instead."""
    raise CheckSkipped(reason)


def on_ci():
    return os.environ.get("CI", "").lower() == "true"


def note(message):
    print(f"ok: {message}", flush=True)


def text(data):
    return data.decode("utf-8", "replace")


def clean_env(path_first=None, **extra):
    """The caller's environment without the project's settings, plus EXTRA."""
    env = {k: v for k, v in os.environ.items() if k not in SETTING_NAMES}
    if path_first is not None:
        env["PATH"] = f"{path_first}{os.pathsep}{env.get('PATH', '/usr/bin:/bin')}"
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run(command, cwd, env=None, timeout=COMMAND_TIMEOUT):
    command = [str(word) for word in command]
    try:
        return subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        fail(f"{shlex.join(command)} did not finish in {timeout} s")


def run_ok(command, cwd, env=None, timeout=COMMAND_TIMEOUT, what=None):
    """Runs COMMAND and returns its combined output; a non-zero status fails the check."""
    result = run(command, cwd, env, timeout)
    output = text(result.stdout + result.stderr)
    if result.returncode != 0:
        fail(f"{what or shlex.join(map(str, command))} exited {result.returncode}:\n{output}")
    return output


def last_line(output):
    lines = output.strip().splitlines()
    return lines[-1].strip("= ") if lines else ""


# --- tree snapshots ---------------------------------------------------------

def is_cache(rel):
    return any(part in CACHE_NAMES for part in rel.split("/"))


def snapshot(root, ignore_caches=True):
    """Map of relative path -> (mode, bytes or None for a directory), hidden entries included."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath, name)
            rel = path.relative_to(root).as_posix()
            if ignore_caches and is_cache(rel):
                continue
            info = path.lstat()
            data = None if path.is_dir() else path.read_bytes()
            entries[rel] = (info.st_mode, data)
    return entries


def describe_difference(expected, actual):
    """One line naming what is missing, new and changed between two snapshots."""
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    changed = sorted(rel for rel in set(expected) & set(actual) if expected[rel] != actual[rel])
    parts = []
    for label, names in (("missing", missing), ("new", extra), ("changed", changed)):
        if names:
            shown = ", ".join(names[:10]) + (" ..." if len(names) > 10 else "")
            parts.append(f"{label}: {shown}")
    return "; ".join(parts)


def unchanged_by(root, action, what):
    """Runs ACTION and fails when it changed ROOT other than in the tool caches."""
    before = snapshot(root)
    result = action()
    after = snapshot(root)
    if after != before:
        fail(f"{what} changed the project tree: {describe_difference(before, after)}")
    return result


def report_and_exit(action):
    """Runs ACTION and exits 0 (passed), 1 (failed) or 77 (skipped; failed under CI=true)."""
    try:
        action()
    except CheckFailed as error:
        print(f"FAIL: {error}", flush=True)
        sys.exit(1)
    except CheckSkipped as reason:
        if on_ci():
            print(f"FAIL: would skip, and CI=true allows no skip here: {reason}", flush=True)
            sys.exit(1)
        print(f"SKIP: {reason}", flush=True)
        sys.exit(SKIP)
    print("PASS", flush=True)
    sys.exit(0)
