"""The checks that run a generated project: its suite, linters, type check, server, migrations."""

import fcntl
import re

from .common import fail, last_line, note, run, run_ok, text, unchanged_by
from .pg import Cluster, free_port
from .server import Server, check_items, check_service


def pytest_summary(output):
    summary = last_line(output)
    if not re.search(r"\d+ passed", summary) or re.search(r"\b(failed|error|warnings?)\b", summary):
        fail(f"unexpected test summary: {summary}\n{output[-4000:]}")
    return summary


# The suite's tests of the server as deployed (real uvicorn processes, several workers, restarts):
# the costliest file of a suite, and on every set the served checks drive those servers too.
SERVER_TESTS = "tests/test_server.py"
# The schema-driven fuzzing: the next costliest, a search through the app's input handling.
FUZZ_TESTS = "tests/test_fuzz.py"


def run_suite(ctx, project, what, served=False, **env):
    """The project's own suite from its directory, which it must leave as it found it.

    The project's addopts, which measure coverage and hold it to its floor, apply on the
    current set on SQLite: coverage is a property of the suite, the same on every run, and
    costs a third of the time. On the other interpreters (current-pyX.Y) the fuzzing is left
    out too: the tests' outcome is what differs between Pythons, and the search goes through
    the same packages on each (on both sets it runs on the set's own Python). The server tests
    run on the current set, and on PostgreSQL (`served`)."""
    other_python = "-py" in ctx.venv.name
    options = ["-o", "addopts=-ra"] if ctx.venv.name != "current" or served else []
    if ctx.venv.name != "current" and not served and (project.root / SERVER_TESTS).is_file():
        options += ["--deselect", SERVER_TESTS]
    if other_python and (project.root / FUZZ_TESTS).is_file():
        options += ["--deselect", FUZZ_TESTS]

    def suite():
        return run(["python", "-m", "pytest", *options], cwd=project.root, env=ctx.venv.env(**env))

    result = unchanged_by(project.root, suite, what)
    output = text(result.stdout + result.stderr)
    if result.returncode != 0:
        fail(f"{what} failed (exit {result.returncode}):\n{output[-8000:]}")
    note(f"{what}: {pytest_summary(output)}")


def check_suite(ctx):
    project = ctx.ws.generate()
    run_suite(ctx, project, f"the project's suite on the {ctx.venv.name} set")


def check_lint(ctx):
    project = ctx.ws.generate()
    env = ctx.venv.env(RUFF_CACHE_DIR=ctx.ws.path("ruff-cache"))
    for command in (["ruff", "check", "."], ["ruff", "format", "--check", "."]):
        output = run_ok(command, project.root, env)
        note(f"{' '.join(command)}: {last_line(output)}")


def check_types(ctx):
    """mypy, strict, as the project configures it. The templates of a set share one cache:
    the libraries' part of it, most of the work, is the same for all, and mypy checks each
    module's source against its entry, so each template's own modules are checked afresh.
    One run at a time per cache (tests/templates.cmake schedules them so, too)."""
    project = ctx.ws.generate()
    cache = ctx.venv.home / "mypy-cache"
    with open(ctx.venv.home / "mypy-cache.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        output = run_ok(["mypy"], project.root, ctx.venv.env(MYPY_CACHE_DIR=cache))
    if not last_line(output).startswith("Success: no issues found"):
        fail(f"mypy did not report success:\n{output}")
    note(f"mypy (strict, the project's configuration): {last_line(output)}")


def serve(ctx, project, log_name, **env):
    return Server(["uvicorn", "app.main:app"], project.root, ctx.venv.env(**env),
                  ctx.ws.path(log_name))


def check_serve(ctx):
    """Served with no configuration at all: the first run makes ./app.db, a restart keeps it."""
    project = ctx.ws.generate()
    with serve(ctx, project, "server.log") as server:
        has_items = check_service(server)
        if has_items:
            check_items(server)
            stored = server.expect("GET", "/items", 200)
    databases = sorted(path.name for path in project.root.glob("*.db"))
    if project.uses_database != (databases == ["app.db"]):
        fail(f"the zero-configuration database should be ./app.db exactly when the project has "
             f"one; found {databases}")
    if has_items and project.uses_database:
        with serve(ctx, project, "restart.log") as server:
            if server.expect("GET", "/items", 200) != stored:
                fail("after a restart on the same ./app.db the items differ")
        note("a restart on ./app.db keeps the items")


def migrate(ctx, project, url, what):
    """upgrade head, no drift, downgrade base, upgrade head again: all on URL."""
    env = ctx.venv.env(DATABASE_URL=url)
    for step in (["upgrade", "head"], ["check"], ["downgrade", "base"], ["upgrade", "head"]):
        output = run_ok(["alembic", *step], project.root, env, what=f"alembic {' '.join(step)} on {what}")
        if step == ["check"] and "No new upgrade operations detected" not in output:
            fail(f"alembic check on {what}: {output}")
    note(f"alembic upgrade head, check (no drift), downgrade base, upgrade head on {what}")


def check_alembic(ctx):
    project = ctx.ws.generate()
    database = ctx.ws.path("fresh.db")
    unchanged_by(project.root, lambda: migrate(ctx, project, project.sqlite_url(database),
                                               "a fresh SQLite file"), "alembic")


def pg_database_name(ctx, check):
    return f"{ctx.ws.template}_{ctx.venv.name}_{check}"


def check_pg_suite(ctx):
    cluster = Cluster(ctx.pg_state).load()
    project = ctx.ws.generate()
    with cluster.database(pg_database_name(ctx, "suite")) as database:
        run_suite(ctx, project, f"the project's suite on PostgreSQL, {ctx.venv.name} set",
                  served=True, TEST_DATABASE_URL=cluster.url(database))


def check_pg_serve(ctx):
    """The production route: migrate as a step, serve with AUTO_MIGRATE=false; readiness 503 when
    the server is gone."""
    cluster = Cluster(ctx.pg_state).load()
    project = ctx.ws.generate()
    with cluster.database(pg_database_name(ctx, "serve")) as database:
        url = cluster.url(database)
        migrate(ctx, project, url, "PostgreSQL")
        with serve(ctx, project, "server.log", DATABASE_URL=url, AUTO_MIGRATE="false") as server:
            check_service(server)
            check_items(server)
    unreachable = f"postgresql+psycopg://{'postgres'}@127.0.0.1:{free_port()}/gone"
    with serve(ctx, project, "gone.log", DATABASE_URL=unreachable, AUTO_MIGRATE="false") as server:
        server.expect("GET", "/health", 200)
        server.expect("GET", "/health/ready", 503)
    note("with its database unreachable: /health 200, /health/ready 503")
