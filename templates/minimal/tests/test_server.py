"""The service as it is deployed: a real uvicorn serving app.main:app on a loopback port.

The other tests call the app in process, one request at a time. These start the server the way
users run it and talk to it over HTTP only: many clients at once, a body over the size limit,
several workers.
"""

import asyncio
import json
import os
import socket
import subprocess
import sys
import time
from collections.abc import Generator, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import httpx
import pytest

PROJECT = Path(__file__).resolve().parents[1]

START_TIMEOUT = 30.0
REQUEST_TIMEOUT = 10.0
CLIENTS = 64
ROUNDS = 3
# Every client's requests together; a server that stalls overruns it.
LOAD_TIMEOUT = 20.0
BODY_LIMIT = 64 * 1024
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


def server_env(**settings: str) -> dict[str, str]:
    """The environment of a server: the caller's, with the given settings."""
    env = dict(os.environ)
    env.update(MAX_BODY_BYTES=str(BODY_LIMIT), **settings)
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
    """One worker, as `uvicorn app.main:app` runs it."""
    directory = tmp_path_factory.mktemp("server")
    with serving(directory / "server.log", server_env()) as up:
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


def request(path: str) -> bytes:
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


async def at_once(port: int, rounds: int) -> None:
    """CLIENTS connections send each round's requests together, so that all of them are in the
    server at the same time: a greeting each, then a health check each."""
    connections = [await asyncio.open_connection("127.0.0.1", port) for _ in range(CLIENTS)]

    async def each(requests: list[bytes]) -> list[Any]:
        answers = await asyncio.gather(
            *(
                exchange(reader, writer, sent)
                for (reader, writer), sent in zip(connections, requests, strict=True)
            )
        )
        assert [got for got, _ in answers] == [200] * CLIENTS, answers
        return [body for _, body in answers]

    try:
        for _ in range(rounds):
            names = [f"client{client}" for client in range(CLIENTS)]
            greetings = await each([request(f"/hello?name={name}") for name in names])
            assert [greeting["message"] for greeting in greetings] == [
                f"Hello, {name}!" for name in names
            ]
            assert await each([request("/health")] * CLIENTS) == [{"status": "ok"}] * CLIENTS
    finally:
        for _, writer in connections:
            writer.close()
            await writer.wait_closed()


def test_many_clients_at_once_are_all_served(server: Server) -> None:
    try:
        asyncio.run(asyncio.wait_for(at_once(server.port, ROUNDS), LOAD_TIMEOUT))
    except TimeoutError:
        pytest.fail(f"{CLIENTS} clients were not served within {LOAD_TIMEOUT} s:\n{server.log()}")


def test_a_body_over_the_limit_is_answered_413(server: Server) -> None:
    with httpx.Client(base_url=server.url, timeout=REQUEST_TIMEOUT) as client:
        # No route takes a body: one within the limit reaches the router and gets its 405.
        assert client.post("/hello", content=b"x" * BODY_LIMIT).status_code == 405
        response = client.post("/hello", content=b"x" * (BODY_LIMIT + 1))
        assert answer(response) == (413, TOO_LARGE)


def test_four_workers_start(tmp_path: Path) -> None:
    env = server_env()
    with serving(tmp_path / "workers.log", env, "--workers", "4", started=4) as up:
        greeting = httpx.get(f"{up.url}/hello", timeout=REQUEST_TIMEOUT)
        assert greeting.status_code == 200, greeting.text
        assert up.process.poll() is None, up.log()
