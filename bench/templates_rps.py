#!/usr/bin/env python3
"""Requests per second of the clean and clean-async templates, side by side, in one run.

Each template is copied to a temporary directory and served by uvicorn (one process, as
`uvicorn app.main:app` starts it), first on SQLite, then on PostgreSQL. A load generator in
separate processes keeps N keep-alive connections busy for a fixed time; every connection
creates an item (POST /items, a new name each time) and then lists items (GET /items, the
first 50), over and over. The figure is completed requests per second over the measured
window, after a warm-up; any answer other than 201/200 is counted and printed.

Run it with a Python whose environment holds the templates' dependencies (clean-async's
are a superset of clean's), for example the virtual environment of a generated clean-async
project:

    .venv/bin/python bench/templates_rps.py
    .venv/bin/python bench/templates_rps.py --clean /path/to/templates/clean --seconds 20

Commits wait for the disk (SQLite and PostgreSQL both flush at each commit), so on a slow
disk both templates measure mostly the disk; --workdir /dev/shm puts everything on a tmpfs
and measures the servers themselves.

Without --postgres it starts a throwaway PostgreSQL cluster (initdb in a temporary
directory, as user nobody when run as root) and stops it afterwards; with
--postgres postgresql+psycopg://user@host:port it uses that server and creates (and drops)
one database per template there.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import glob
import json
import multiprocessing
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from collections import Counter
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
IGNORED = shutil.ignore_patterns(
    ".venv", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".coverage", "*.db"
)
SQLITE_URLS = {"clean": "sqlite:///./bench.db", "clean-async": "sqlite+aiosqlite:///./bench.db"}


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


# ---------------------------------------------------------------- load generator


async def _read_response(reader: asyncio.StreamReader) -> int:
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length:
        await reader.readexactly(length)
    return status


async def _connection(
    port: int, tag: str, deadline: float, start: float, counts: Counter[str]
) -> None:
    number = 0
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts["connect failed"] += 1
            await asyncio.sleep(0.1)
            continue
        try:
            while time.monotonic() < deadline:
                number += 1
                body = json.dumps({"name": f"{tag}-{number}", "price": "12.50"}).encode()
                writer.write(
                    b"POST /items HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                    b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
                )
                created = await _read_response(reader)
                writer.write(b"GET /items HTTP/1.1\r\nHost: bench\r\n\r\n")
                listed = await _read_response(reader)
                if time.monotonic() >= start:
                    counts["create" if created == 201 else f"create {created}"] += 1
                    counts["list" if listed == 200 else f"list {listed}"] += 1
        except (OSError, asyncio.IncompleteReadError, ValueError):
            # The server closed the connection (after a 500, say): count it, open another.
            counts["connection lost"] += 1
        finally:
            writer.close()
            with contextlib.suppress(OSError):
                await writer.wait_closed()


def _load_process(
    port: int, worker: int, connections: int, warmup: float, seconds: float, out: object
) -> None:
    counts: Counter[str] = Counter()
    start = time.monotonic() + warmup
    deadline = start + seconds

    async def main() -> None:
        await asyncio.gather(
            *(
                _connection(port, f"w{worker}c{c}", deadline, start, counts)
                for c in range(connections)
            )
        )

    asyncio.run(main())
    out.put(dict(counts))  # type: ignore[attr-defined]


def generate_load(
    port: int, connections: int, processes: int, warmup: float, seconds: float
) -> Counter[str]:
    queue: multiprocessing.Queue[dict[str, int]] = multiprocessing.Queue()
    shares = [
        connections // processes + (1 if i < connections % processes else 0)
        for i in range(processes)
    ]
    workers = [
        multiprocessing.Process(target=_load_process, args=(port, i, share, warmup, seconds, queue))
        for i, share in enumerate(shares)
        if share
    ]
    for process in workers:
        process.start()
    total: Counter[str] = Counter()
    for _ in workers:
        total.update(queue.get())
    for process in workers:
        process.join()
    return total


# ---------------------------------------------------------------- servers


@contextlib.contextmanager
def serve(python: str, project: Path, database_url: str) -> Iterator[int]:
    port = free_port()
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in {"APP_NAME", "CORS_ORIGINS", "PYTHONPATH"}
    }
    env.update(DATABASE_URL=database_url, AUTO_MIGRATE="true", LOG_LEVEL="WARNING")
    server = subprocess.Popen(
        [
            python,
            "-m",
            "uvicorn",
            "app.main:app",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--log-level",
            "warning",
            "--no-access-log",
        ],
        cwd=project,
        env=env,
    )
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health/ready", timeout=2):
                    break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"{project.name}: the server did not start") from None
                time.sleep(0.2)
        yield port
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@dataclass
class Postgres:
    """A server URL without a database name, and a way to make and drop databases there."""

    url: str

    def _admin(self, statement: str) -> None:
        import psycopg

        conninfo = self.url.replace("postgresql+psycopg://", "postgresql://", 1) + "/postgres"
        with psycopg.connect(conninfo, autocommit=True) as connection:
            connection.execute(statement)  # type: ignore[arg-type]

    def fresh(self, name: str) -> str:
        self._admin(f'DROP DATABASE IF EXISTS "{name}"')
        self._admin(f'CREATE DATABASE "{name}"')
        return f"{self.url}/{name}"

    def drop(self, name: str) -> None:
        self._admin(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def _postgres_bindir() -> Path | None:
    found = shutil.which("initdb")
    if found:
        return Path(found).resolve().parent
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return Path(candidates[-1]).parent if candidates else None


@contextlib.contextmanager
def throwaway_postgres(workdir: str | None) -> Iterator[Postgres | None]:
    bindir = _postgres_bindir()
    if bindir is None:
        print("PostgreSQL: no initdb found (install Debian's postgresql); measuring SQLite only")
        yield None
        return
    root = Path(tempfile.mkdtemp(prefix="bench-pg-", dir=workdir))
    prefix: list[str] = []
    if os.geteuid() == 0:
        # initdb refuses to run as root: the cluster belongs to nobody.
        os.chown(root, 65534, 65534)
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    port = free_port()
    data = root / "data"
    run = lambda *args: subprocess.run(  # noqa: E731
        [*prefix, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT
    )
    try:
        run(str(bindir / "initdb"), "-D", str(data), "-U", "postgres", "-A", "trust")
        run(
            str(bindir / "pg_ctl"),
            "-D",
            str(data),
            "-l",
            str(root / "log"),
            "-w",
            "-o",
            f"-p {port} -k {root} -c listen_addresses=127.0.0.1 -c max_connections=200",
            "start",
        )
        try:
            yield Postgres(f"postgresql+psycopg://postgres@127.0.0.1:{port}")
        finally:
            run(str(bindir / "pg_ctl"), "-D", str(data), "-m", "fast", "-w", "stop")
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---------------------------------------------------------------- the run


def copy_template(source: Path, into: Path) -> Path:
    target = into / source.name
    shutil.copytree(source, target, ignore=IGNORED)
    return target


def measure(python: str, project: Path, url: str, args: argparse.Namespace) -> Counter[str]:
    with serve(python, project, url) as port:
        return generate_load(port, args.connections, args.processes, args.warmup, args.seconds)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clean", type=Path, default=REPO / "templates" / "clean")
    parser.add_argument("--clean-async", type=Path, default=REPO / "templates" / "clean-async")
    parser.add_argument("--python", default=sys.executable, help="runs uvicorn (default: this one)")
    parser.add_argument("--postgres", help="server URL, postgresql+psycopg://user@host:port")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--processes", type=int, default=2, help="load generator processes")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--warmup", type=float, default=2.0)
    parser.add_argument(
        "--workdir",
        help="where the projects, SQLite files and the cluster live (default: the system's temp"
        " directory); on a tmpfs such as /dev/shm commits cost no disk flush",
    )
    args = parser.parse_args()
    templates = {"clean": args.clean.resolve(), "clean-async": args.clean_async.resolve()}

    versions = subprocess.run(
        [
            args.python,
            "-c",
            "import fastapi, sqlalchemy, uvicorn, pydantic; print("
            "f'FastAPI {fastapi.__version__}, pydantic {pydantic.VERSION}, "
            "SQLAlchemy {sqlalchemy.__version__}, uvicorn {uvicorn.__version__}')",
        ],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    print(
        f"{platform.node()}: {os.cpu_count()} CPUs, Python {platform.python_version()}; {versions}"
    )
    print(
        f"working directory {args.workdir or tempfile.gettempdir()}; "
        f"{args.connections} connections ({args.processes} generator processes), each: "
        f"POST /items then GET /items; {args.warmup:g} s warm-up, {args.seconds:g} s measured"
    )
    for name, path in templates.items():
        print(f"  {name}: {path}")

    rows: list[tuple[str, str, Counter[str]]] = []
    with (
        tempfile.TemporaryDirectory(prefix="bench-templates-", dir=args.workdir) as work,
        contextlib.ExitStack() as stack,
    ):
        postgres: Postgres | None
        if args.postgres:
            postgres = Postgres(args.postgres.rstrip("/"))
        else:
            postgres = stack.enter_context(throwaway_postgres(args.workdir))
        for name, source in templates.items():
            project = copy_template(source, Path(work) / "sqlite")
            rows.append(("SQLite", name, measure(args.python, project, SQLITE_URLS[name], args)))
        if postgres is not None:
            for name, source in templates.items():
                project = copy_template(source, Path(work) / "postgresql")
                database = f"bench_{name.replace('-', '_')}"
                url = postgres.fresh(database)
                try:
                    rows.append(("PostgreSQL", name, measure(args.python, project, url, args)))
                finally:
                    postgres.drop(database)

    print()
    header = f"{'database':<11} {'template':<12} {'requests/s':>10} {'creates/s':>10}"
    print(f"{header} {'lists/s':>9}  other answers")
    for database, name, counts in rows:
        good = counts["create"] + counts["list"]
        other = sum(counts.values()) - good
        rest = (
            ", ".join(
                f"{key}: {value}"
                for key, value in sorted(counts.items())
                if key not in {"create", "list"}
            )
            or "none"
        )
        print(
            f"{database:<11} {name:<12} {(good + other) / args.seconds:>10.0f} "
            f"{counts['create'] / args.seconds:>10.0f} "
            f"{counts['list'] / args.seconds:>9.0f}  {rest}"
        )


if __name__ == "__main__":
    main()
