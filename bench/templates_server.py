#!/usr/bin/env python3
"""Requests per second of every template served by uvicorn, beside a bare FastAPI app.

Three tables, each from one interleaved run (every server started once, then measured in
rotation, round after round; the figure is the median over the rounds):

1. GET /health of each template beside a bare FastAPI app of the same versions (one
   `async def` route, and one `def` route), with the ratio to the bare async app.
2. The database routes of each template with a database (POST /items with a new name each
   time, GET /items/{id}, GET /items?limit=50), on SQLite (a file, no configuration) and on
   PostgreSQL, side by side.
3. Both tables' servers twice: plain uvicorn (asyncio loop, h11) and uvicorn[standard] (uvloop,
   httptools), with the ratio standard / plain, so that the choice of the served dependency is
   a measurement.

The load is wrk (Debian's wrk): 64 keep-alive connections, 2 threads, a few seconds per
figure after a warm-up. Servers run with --no-access-log and log level warning, one process
each, as `uvicorn app.main:app` starts it otherwise. It prints figures only.

Run it with a Python whose environment holds the templates' dependencies, by default the
template checks' current venv (build/template-env/current/venv: ctest -R template.env.current
builds it):

    python3 bench/templates_server.py
    python3 bench/templates_server.py --seconds 5 --rounds 5 --templates clean layered

uvloop and httptools, when that Python lacks them, are installed from PyPI with pip into
build/bench-uvicorn-standard/ and put on the servers' path for the uvicorn[standard] runs.
PostgreSQL is a throwaway cluster (initdb in a temporary directory; Debian's postgresql).
"""

from __future__ import annotations

import argparse
import contextlib
import itertools
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "templates"))

from harness.pg import Cluster, free_port  # noqa: E402

WRK_SCRIPT = REPO / "tests" / "templates" / "harness" / "load.lua"
DEFAULT_PYTHON = REPO / "build" / "template-env" / "current" / "venv" / "bin" / "python"
STANDARD_TARGET = REPO / "build" / "bench-uvicorn-standard"
TEMPLATES = ["clean", "clean-async", "hexagonal", "layered", "minimal"]
IGNORED = shutil.ignore_patterns(
    ".venv", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".coverage", "*.db*"
)
BARE = '''\
from fastapi import FastAPI

app = FastAPI()


@app.get("/health")
async def health() -> dict[str, str]:
    return {"status": "ok"}
'''
BARE_SYNC = BARE.replace("async def", "def")
# uvicorn's options for each flavour: plain (what `uvicorn` alone installs) and [standard].
FLAVOURS = {
    "plain": ["--loop", "asyncio", "--http", "h11"],
    "standard": ["--loop", "uvloop", "--http", "httptools"],
}


@dataclass
class Served:
    """One server to measure: a project directory, its database, a flavour of uvicorn."""

    label: str
    project: Path
    flavour: str
    env: dict[str, str]
    routes: list[tuple[str, str, str]] = field(default_factory=list)  # (name, path, wrk mode)
    port: int = 0
    process: subprocess.Popen[bytes] | None = None
    figures: dict[str, list[float]] = field(default_factory=dict)


def start(served: Served, python: str) -> None:
    served.port = free_port()
    command = [python, "-m", "uvicorn", "app.main:app", "--host", "127.0.0.1",
               "--port", str(served.port), "--no-access-log", "--log-level", "warning",
               *FLAVOURS[served.flavour]]
    served.process = subprocess.Popen(
        command, cwd=served.project, env=served.env, stdin=subprocess.DEVNULL
    )
    deadline = time.monotonic() + 60
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{served.port}/health", timeout=2):
                return
        except OSError:
            if served.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"{served.label}: the server did not start") from None
            time.sleep(0.2)


def stop(served: Served) -> None:
    if served.process is None:
        return
    served.process.terminate()
    try:
        served.process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        served.process.kill()
        served.process.wait()


# Numbers each wrk run, for the names its creating requests use.
RUN_NUMBERS = itertools.count(1)


def wrk(port: int, path: str, mode: str, seconds: int, connections: int) -> tuple[float, dict]:
    """Requests per second over the run, and wrk's figures (statuses, latency)."""
    command = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
               "-s", str(WRK_SCRIPT), f"http://127.0.0.1:{port}{path}", "--", mode,
               f"r{next(RUN_NUMBERS)}"]
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    found = re.search(r"^RESULT (\{.*\})$", output, re.MULTILINE)
    if not found:
        raise SystemExit(f"wrk printed no figures:\n{output}")
    figures = json.loads(found.group(1))
    return figures["requests"] / (figures["duration_us"] / 1e6), figures


def measure_rounds(servers: list[Served], args: argparse.Namespace) -> None:
    """Every route of every server, in rotation, args.rounds times; medians kept per route."""
    for served in servers:
        for _name, path, mode in served.routes:
            wrk(served.port, path, mode, args.warmup, args.connections)
    for round_ in range(args.rounds):
        # Each round starts one server further along, so none is always first or last.
        order = servers[round_ % len(servers) :] + servers[: round_ % len(servers)]
        for served in order:
            for name, path, mode in served.routes:
                rate, figures = wrk(served.port, path, mode, args.seconds, args.connections)
                bad = {k: v for k, v in figures["statuses"].items() if k[0] not in "2"}
                if bad or figures["timeout"]:
                    print(f"  {served.label} {name}: answers {figures['statuses']}, "
                          f"{figures['timeout']} timeouts", flush=True)
                served.figures.setdefault(name, []).append(rate)


def median(served: Served, route: str) -> float:
    return statistics.median(served.figures[route])


def standard_path(python: str) -> str | None:
    """A PYTHONPATH entry providing uvloop and httptools, or None when the Python has them."""
    probe = subprocess.run([python, "-c", "import uvloop, httptools"], capture_output=True)
    if probe.returncode == 0:
        return None
    if not (STANDARD_TARGET / "uvloop").is_dir():
        subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                        "--target", str(STANDARD_TARGET), "uvloop", "httptools"],
                       check=True)
    return str(STANDARD_TARGET)


def server_env(extra_path: str | None, **settings: str) -> dict[str, str]:
    env = {key: value for key, value in os.environ.items()
           if key not in {"APP_NAME", "CORS_ORIGINS", "PYTHONPATH", "DATABASE_URL",
                          "AUTO_MIGRATE", "MAX_BODY_BYTES"}}
    if extra_path:
        env["PYTHONPATH"] = extra_path
    env.update(LOG_LEVEL="WARNING", **settings)
    return env


def seed(port: int, count: int = 100) -> int:
    """Creates COUNT items (for the reads to find); returns the first id."""
    first = 0
    for number in range(count):
        body = json.dumps({"name": f"seed {number}", "price": "1.00"}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{port}/items", data=body,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            item = json.loads(response.read())
        first = first or item["id"]
    return first


@contextlib.contextmanager
def postgres(workdir: Path) -> Iterator[Cluster | None]:
    if not list(Path("/usr/lib/postgresql").glob("*/bin/initdb")):
        print("PostgreSQL: no server installed (Debian: postgresql); SQLite only")
        yield None
        return
    cluster = Cluster(workdir / "pg-state")
    cluster.start()
    try:
        yield cluster.load()
    finally:
        cluster.stop(quiet=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=str(DEFAULT_PYTHON) if DEFAULT_PYTHON.exists()
                        else sys.executable, help="runs uvicorn (default: the checks' current venv)")
    parser.add_argument("--templates", nargs="+", default=TEMPLATES, choices=TEMPLATES)
    parser.add_argument("--source", type=Path, default=REPO / "templates",
                        help="the directory holding the templates (default: this tree's)")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workdir", type=Path, help="projects and databases (default: a temp dir)")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is not installed (Debian: wrk; scripts/deps.sh --test)")

    versions = subprocess.run(
        [args.python, "-c", "import fastapi, starlette, pydantic, uvicorn; print(f'FastAPI "
         "{fastapi.__version__}, Starlette {starlette.__version__}, pydantic {pydantic.VERSION}, "
         "uvicorn {uvicorn.__version__}')"],
        check=True, capture_output=True, text=True,
    ).stdout.strip()
    extra = standard_path(args.python)
    print(f"{platform.node()}: {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}; "
          f"Python {platform.python_version()}; {versions}")
    print(f"wrk -t2 -c{args.connections}: {args.warmup:g} s warm-up per route, then "
          f"{args.rounds} rounds of {args.seconds:g} s per route; medians")

    with tempfile.TemporaryDirectory(prefix="bench-server-", dir=args.workdir) as work_dir:
        work = Path(work_dir)
        with postgres(work) as cluster:
            run(args, work, cluster, extra)


def run(args: argparse.Namespace, work: Path, cluster: Cluster | None, extra: str | None) -> None:
    with contextlib.ExitStack() as databases:
        measure_all(args, work, cluster, extra, databases)
    report()


def measure_all(args: argparse.Namespace, work: Path, cluster: Cluster | None,
                extra: str | None, databases: contextlib.ExitStack) -> None:
    health = [("GET /health", "/health", "get")]
    database_routes = [
        ("POST /items", "/items", "create"),
        ("GET /items/{id}", "/items/{id}", "get"),
        ("GET /items?limit=50", "/items?limit=50", "get"),
    ]
    for flavour in FLAVOURS:
        path = extra if flavour == "standard" else None
        servers: list[Served] = []
        for name, source in (("bare async", BARE), ("bare def", BARE_SYNC)):
            project = work / flavour / name.replace(" ", "-")
            (project / "app").mkdir(parents=True)
            (project / "app" / "__init__.py").write_text("")
            (project / "app" / "main.py").write_text(source)
            servers.append(Served(name, project, flavour, server_env(path), list(health)))
        for template in args.templates:
            project = work / flavour / "sqlite" / template
            shutil.copytree(args.source / template, project, ignore=IGNORED)
            servers.append(Served(template, project, flavour, server_env(path), list(health)))
        db_servers: list[Served] = []
        for template in args.templates:
            if not (args.source / template / "alembic.ini").exists():
                continue
            db_servers.append(Served(f"{template} SQLite", work / flavour / "sqlite" / template,
                                     flavour, server_env(path), list(database_routes)))
            if cluster is not None:
                project = work / flavour / "postgresql" / template
                shutil.copytree(args.source / template, project, ignore=IGNORED)
                database = f"bench_{flavour}_{template.replace('-', '_')}"
                name = databases.enter_context(cluster.database(database))
                env = server_env(path, DATABASE_URL=cluster.url(name))
                db_servers.append(Served(f"{template} PostgreSQL", project, flavour, env,
                                         list(database_routes)))
        try:
            for served in servers:
                start(served, args.python)
            print(f"\n[{flavour}] GET /health, {len(servers)} servers", flush=True)
            measure_rounds(servers, args)
        finally:
            for served in servers:
                stop(served)
        try:
            for served in db_servers:
                start(served, args.python)
                first = seed(served.port)
                served.routes = [(n, p.replace("{id}", str(first)), m) for n, p, m in served.routes]
            print(f"[{flavour}] database routes, {len(db_servers)} servers", flush=True)
            measure_rounds(db_servers, args)
        finally:
            for served in db_servers:
                stop(served)
        RESULTS[flavour] = (servers, db_servers)


RESULTS: dict[str, tuple[list[Served], list[Served]]] = {}


def report() -> None:
    plain_health, plain_db = RESULTS["plain"]
    standard_health, standard_db = RESULTS["standard"]
    for flavour, (servers, _db) in RESULTS.items():
        bare = median(servers[0], "GET /health")
        print(f"\nGET /health, uvicorn {flavour} ({' '.join(FLAVOURS[flavour])}): requests/s "
              "and the ratio to the bare async app")
        for served in servers:
            rate = median(served, "GET /health")
            print(f"  {served.label:<12} {rate:>8.0f}  {rate / bare:5.2f}x")
    print("\nDatabase routes, requests/s (uvicorn plain | uvicorn[standard]):")
    routes = [name for name, _, _ in plain_db[0].routes] if plain_db else []
    templates = sorted({s.label.rsplit(" ", 1)[0] for s in plain_db}, key=TEMPLATES.index)
    print(f"  {'template':<12} {'route':<20} {'SQLite':>16} {'PostgreSQL':>16}")
    by_label = {(s.label, s.flavour): s for s in plain_db + standard_db}
    for template in templates:
        for route in routes:
            cells = []
            for database in ("SQLite", "PostgreSQL"):
                pair = [by_label.get((f"{template} {database}", f)) for f in FLAVOURS]
                cells.append(" | ".join(f"{median(s, route):>6.0f}" if s else "     -"
                                        for s in pair))
            print(f"  {template:<12} {route:<20} {cells[0]:>16} {cells[1]:>16}")
    print("\nuvicorn[standard] over plain uvicorn (requests/s ratio):")
    pairs = list(zip(plain_health, standard_health, strict=True))
    pairs += list(zip(plain_db, standard_db, strict=True))
    for plain, standard in pairs:
        ratios = ", ".join(f"{route} {median(standard, route) / median(plain, route):.2f}x"
                           for route in plain.figures)
        print(f"  {plain.label:<22} {ratios}")


if __name__ == "__main__":
    main()
