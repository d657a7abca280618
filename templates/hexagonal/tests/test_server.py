"""The service as it is deployed: a real uvicorn serving app.main:app on a loopback port.

The other tests call the app in process, one request at a time. These start the server the way
users run it and talk to it over HTTP only: many clients at once, a database that cannot be
opened, bodies over the size limit, start-up with the database unreachable, several workers.

On SQLite (the default) each test gets a database file of its own. With TEST_DATABASE_URL naming
a PostgreSQL database, each test gets a fresh schema in it, which the server migrates at start-up.
"""

import asyncio
import json
import os
import socket
import subprocess
import sys
import time
import uuid
from collections.abc import Generator, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import httpx
import pytest
from sqlalchemy import create_engine, make_url, text

PROJECT = Path(__file__).resolve().parents[1]
TEST_DATABASE_URL = os.environ.get("TEST_DATABASE_URL", "")

START_TIMEOUT = 30.0
REQUEST_TIMEOUT = 10.0
CLIENTS = 64
ROUNDS = 2
# Every client's requests together; a request waiting on a pool timeout (30 s) overruns it.
LOAD_TIMEOUT = 20.0
BODY_LIMIT = 64 * 1024
UNAVAILABLE = {"detail": "Database unavailable"}
TOO_LARGE = {"detail": "Request body too large"}


def answer(response: httpx.Response) -> tuple[int, Any]:
    """The status and the decoded JSON body, or the text of a body that is not JSON."""
    try:
        return response.status_code, response.json()
    except ValueError:
        return response.status_code, response.text


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        port: int = sock.getsockname()[1]
        return port


def server_env(database_url: str, **settings: str) -> dict[str, str]:
    """The environment of a server: the caller's, with the given database and settings."""
    env = {key: value for key, value in os.environ.items() if key != "TEST_DATABASE_URL"}
    env.update(DATABASE_URL=database_url, MAX_BODY_BYTES=str(BODY_LIMIT), **settings)
    return env


def uvicorn(port: int, *options: str) -> list[str]:
    host = ["--host", "127.0.0.1", "--port", str(port)]
    return [sys.executable, "-m", "uvicorn", "app.main:app", *host, *options]


class Server:
    """uvicorn serving the project until stop(); its output goes to a log file."""

    def __init__(self, log_path: Path, env: dict[str, str], *options: str) -> None:
        self.log_path = log_path
        self.port = free_port()
        with log_path.open("wb") as log:
            self.process = subprocess.Popen(
                uvicorn(self.port, *options),
                cwd=PROJECT,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        self.url = f"http://127.0.0.1:{self.port}"

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_until(self, started: int = 1) -> None:
        """Returns once `started` processes have finished their start-up and /health answers."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                pytest.fail(f"the server exited {self.process.returncode}:\n{self.log()}")
            if self.log().count("Application startup complete") >= started:
                try:
                    if httpx.get(f"{self.url}/health", timeout=1).status_code == 200:
                        return
                except httpx.TransportError:
                    pass
            time.sleep(0.05)
        pytest.fail(f"the server did not start within {START_TIMEOUT} s:\n{self.log()}")

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@contextmanager
def fresh_database(directory: Path) -> Generator[str, None, None]:
    """The URL of an empty database that nothing has migrated yet, removed afterwards."""
    if not TEST_DATABASE_URL:
        yield f"sqlite:///{directory / 'server.db'}"
        return
    url = make_url(TEST_DATABASE_URL)
    if url.drivername == "postgresql":
        url = url.set(drivername="postgresql+psycopg")
    schema = f"test_{uuid.uuid4().hex}"
    admin = create_engine(url)
    try:
        with admin.begin() as connection:
            connection.execute(text(f'CREATE SCHEMA "{schema}"'))
        in_schema = url.update_query_dict({"options": f"-csearch_path={schema}"})
        yield in_schema.render_as_string(hide_password=False)
    finally:
        with admin.begin() as connection:
            connection.execute(text(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
        admin.dispose()


@contextmanager
def serving(
    log_path: Path, env: dict[str, str], *options: str, started: int = 1
) -> Generator[Server, None, None]:
    running = Server(log_path, env, *options)
    try:
        running.wait_until(started)
        yield running
    finally:
        running.stop()


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    """One worker on a database of its own, migrated at start-up."""
    directory = tmp_path_factory.mktemp("server")
    with fresh_database(directory) as url, serving(directory / "server.log", server_env(url)) as up:
        yield up


@pytest.fixture(scope="module")
def outage(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    """One worker whose database cannot be opened: its directory does not exist."""
    directory = tmp_path_factory.mktemp("outage")
    env = server_env(f"sqlite:///{directory / 'missing' / 'app.db'}", AUTO_MIGRATE="false")
    with serving(directory / "outage.log", env) as up:
        yield up


async def exchange(
    reader: asyncio.StreamReader, writer: asyncio.StreamWriter, request: bytes
) -> tuple[int, Any]:
    """Sends one HTTP/1.1 request on a kept-alive connection; its status and decoded body."""
    writer.write(request)
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = await reader.readexactly(length)
    return status, json.loads(body) if body else None


def request(method: str, path: str, body: object = None) -> bytes:
    data = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(data)}\r\n"
    return head.encode() + b"Content-Type: application/json\r\n\r\n" + data


async def at_once(port: int, rounds: int) -> list[dict[str, Any]]:
    """CLIENTS connections send each round's requests together, so that all of them are in the
    server at the same time: a create each, a read of each created item, a listing each."""
    connections = [await asyncio.open_connection("127.0.0.1", port) for _ in range(CLIENTS)]
    created: list[dict[str, Any]] = []

    async def each(requests: list[bytes], status: int) -> list[Any]:
        answers = await asyncio.gather(
            *(
                exchange(reader, writer, sent)
                for (reader, writer), sent in zip(connections, requests, strict=True)
            )
        )
        assert [got for got, _ in answers] == [status] * CLIENTS, answers
        return [body for _, body in answers]

    try:
        for round_ in range(rounds):
            names = [f"load {round_}.{client}" for client in range(CLIENTS)]
            new = await each(
                [request("POST", "/items", {"name": name, "price": "1.50"}) for name in names], 201
            )
            assert await each([request("GET", f"/items/{item['id']}") for item in new], 200) == new
            await each([request("GET", "/items?limit=100")] * CLIENTS, 200)
            created += new
    finally:
        for _, writer in connections:
            writer.close()
            await writer.wait_closed()
    return created


def all_items(url: str) -> list[dict[str, Any]]:
    """Every stored item, a page at a time."""
    items: list[dict[str, Any]] = []
    while True:
        page = httpx.get(f"{url}/items", params={"offset": len(items), "limit": 100}, timeout=5)
        assert page.status_code == 200, page.text
        items += page.json()
        if len(page.json()) < 100:
            return items


def test_many_clients_at_once_are_all_served_and_stored(server: Server) -> None:
    try:
        created = asyncio.run(asyncio.wait_for(at_once(server.port, ROUNDS), LOAD_TIMEOUT))
    except TimeoutError:
        pytest.fail(f"{CLIENTS} clients were not served within {LOAD_TIMEOUT} s:\n{server.log()}")
    stored = {item["id"]: item for item in all_items(server.url)}
    assert [stored.get(item["id"]) for item in created] == created


@pytest.mark.parametrize(
    ("method", "path", "body"),
    [
        ("GET", "/items", None),
        ("GET", "/items/1", None),
        ("POST", "/items", {"name": "kept", "price": "1.00"}),
        ("DELETE", "/items/1", None),
        ("GET", "/health/ready", None),
    ],
)
def test_a_database_that_cannot_be_opened_is_answered_503(
    outage: Server, method: str, path: str, body: dict[str, str] | None
) -> None:
    response = httpx.request(method, f"{outage.url}{path}", json=body, timeout=REQUEST_TIMEOUT)
    assert answer(response) == (503, UNAVAILABLE)
    assert response.headers["content-type"] == "application/json"
    health = httpx.get(f"{outage.url}/health", timeout=REQUEST_TIMEOUT)
    assert answer(health) == (200, {"status": "ok"})
    assert "Traceback" not in outage.log()


def chunks(size: int) -> Iterator[bytes]:
    """`size` bytes of a JSON item, sent without a Content-Length (chunked)."""
    body = b'{"name": "big", "price": "1.00", "description": "' + b"x" * size
    for start in range(0, size, 4096):
        yield body[start : min(start + 4096, size)]


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_a_body_over_the_limit_is_answered_413(server: Server, chunked: bool) -> None:
    with httpx.Client(base_url=server.url, timeout=REQUEST_TIMEOUT) as client:
        for size, refused in ((BODY_LIMIT, False), (BODY_LIMIT + 1, True)):
            content = chunks(size) if chunked else b"x" * size
            headers = {"content-type": "application/json"}
            response = client.post("/items", content=content, headers=headers)
            if refused:
                assert answer(response) == (413, TOO_LARGE)
            else:
                assert response.status_code == 422, response.text


def test_start_up_with_the_database_unreachable_exits_with_one_line() -> None:
    password = "pa55-" + uuid.uuid4().hex
    host = f"127.0.0.1:{free_port()}"
    env = server_env(f"postgresql+psycopg://app:{password}@{host}/app", AUTO_MIGRATE="true")
    result = subprocess.run(
        uvicorn(free_port()),
        cwd=PROJECT,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=START_TIMEOUT,
    )
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    lines = [line for line in output.splitlines() if "Database unreachable: " in line]
    assert len(lines) == 1, output
    assert f"app:***@{host}/app" in lines[0]
    assert password not in output
    assert "Traceback" not in output


def test_four_workers_start_on_a_fresh_database(tmp_path: Path) -> None:
    # Every worker runs the migrations at start-up; one does them, the others wait for it.
    with (
        fresh_database(tmp_path) as url,
        serving(tmp_path / "workers.log", server_env(url), "--workers", "4", started=4) as up,
    ):
        listed = httpx.get(f"{up.url}/items", timeout=REQUEST_TIMEOUT)
        assert answer(listed) == (200, [])
        assert up.process.poll() is None, up.log()
