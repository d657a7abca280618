"""The service as it is deployed: a real uvicorn serving app.main:app on a loopback port.

The other tests call the app in process, one request at a time. These start the server the way
users run it and talk to it over HTTP only: many clients at once with one user's token, sign-ups
racing for one email, a database that cannot be opened, bodies over the size limit, start-up
with the database unreachable or without a usable signing key, several workers sharing the key
they generate, and a token that outlives a restart.

On SQLite (the default) each test gets a database file of its own. With TEST_DATABASE_URL naming
a PostgreSQL database, each test gets a fresh schema in it, which the server migrates at start-up.
Every server keeps its signing key file in the test's temporary directory, never in the project.
"""

import asyncio
import json
import os
import socket
import stat
import subprocess
import sys
import time
import uuid
from collections.abc import Generator, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import httpx
import jwt
import pytest
from sqlalchemy import create_engine, make_url, text

PROJECT = Path(__file__).resolve().parents[1]
TEST_DATABASE_URL = os.environ.get("TEST_DATABASE_URL", "")
# Settings a developer's shell may export that would change what these servers do.
UNSET = frozenset(
    {
        "TEST_DATABASE_URL",
        "SECRET_KEY",
        "SECRET_KEY_FILE",
        "ENVIRONMENT",
        "ACCESS_TOKEN_EXPIRE_MINUTES",
    }
)

START_TIMEOUT = 30.0
REQUEST_TIMEOUT = 10.0
CLIENTS = 64
ROUNDS = 2
# Every client's requests together; a request waiting on a pool timeout (30 s) overruns it.
LOAD_TIMEOUT = 20.0
# Sign-ups for one email sent together. Each hashes at the production cost (64 MiB), so few.
RACING_EMAILS = [
    "racer@example.com",
    "Racer@example.com",
    "RACER@EXAMPLE.COM",
    "racer@Example.com",
    "rAcEr@example.com",
    "racer@example.COM",
    "RaCeR@ExAmPlE.cOm",
    "raceR@example.com",
]
# Requests over fresh connections to four workers: each worker gets some of them.
FRESH_CONNECTIONS = 32
BODY_LIMIT = 64 * 1024
PASSWORD = "correct-horse-battery"
SECRET_KEY = "served-tests-signing-key-0123456789abcdef"
UNAVAILABLE = {"detail": "Database unavailable"}
TOO_LARGE = {"detail": "Request body too large"}
NOT_AUTHENTICATED = {"detail": "Not authenticated"}
NO_PRODUCTION_KEY = "SECRET_KEY must be set (at least 32 characters) when ENVIRONMENT is production"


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


def server_env(database_url: str, key_file: Path, **settings: str) -> dict[str, str]:
    """The environment of a server: the caller's, with the given database, key file and
    settings. No SECRET_KEY (empty counts as none) and development, whatever a .env says."""
    env = {key: value for key, value in os.environ.items() if key not in UNSET}
    env.update(
        DATABASE_URL=database_url,
        MAX_BODY_BYTES=str(BODY_LIMIT),
        SECRET_KEY="",
        SECRET_KEY_FILE=str(key_file),
        ENVIRONMENT="development",
    )
    env.update(settings)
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


@dataclass(frozen=True)
class Account:
    """A signed-up user and the access token its login got."""

    id: int
    email: str
    token: str

    @property
    def headers(self) -> dict[str, str]:
        return {"Authorization": f"Bearer {self.token}"}


def sign_up_and_log_in(url: str, email: str) -> Account:
    with httpx.Client(base_url=url, timeout=REQUEST_TIMEOUT) as client:
        created = client.post("/users", json={"email": email, "password": PASSWORD})
        assert created.status_code == 201, created.text
        login = client.post("/auth/token", data={"username": email, "password": PASSWORD})
        assert login.status_code == 200, login.text
        assert login.json()["token_type"] == "bearer"
        user: dict[str, Any] = created.json()
        return Account(id=user["id"], email=user["email"], token=login.json()["access_token"])


def minted_token(user_id: int, key: str = SECRET_KEY) -> str:
    """A token as the app signs one with `key`, made without the app."""
    now = int(time.time())
    claims = {"sub": str(user_id), "iat": now, "exp": now + 600}
    # Its key parameter names cryptography's key types, unknown where cryptography is absent.
    return jwt.encode(claims, key, algorithm="HS256")  # pyright: ignore[reportUnknownMemberType]


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    """One worker on a database of its own, migrated at start-up."""
    directory = tmp_path_factory.mktemp("server")
    with (
        fresh_database(directory) as url,
        serving(directory / "server.log", server_env(url, directory / "secret_key")) as up,
    ):
        yield up


@pytest.fixture(scope="module")
def account(server: Server) -> Account:
    return sign_up_and_log_in(server.url, "load@example.com")


@pytest.fixture(scope="module")
def outage(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    """One worker whose database cannot be opened: its directory does not exist. It signs with
    SECRET_KEY, so that the tests can make tokens it accepts."""
    directory = tmp_path_factory.mktemp("outage")
    database_url = f"sqlite:///{directory / 'missing' / 'app.db'}"
    env = server_env(
        database_url, directory / "secret_key", AUTO_MIGRATE="false", SECRET_KEY=SECRET_KEY
    )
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


def request(method: str, path: str, body: object = None, token: str = "") -> bytes:
    data = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(data)}\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    return head.encode() + b"Content-Type: application/json\r\n\r\n" + data


async def at_once(port: int, rounds: int, token: str) -> list[dict[str, Any]]:
    """CLIENTS connections send each round's requests together, so that all of them are in the
    server at the same time: a create each, a read of each created item, an update of each, a
    listing each. Every request carries the token."""
    connections = [await asyncio.open_connection("127.0.0.1", port) for _ in range(CLIENTS)]
    stored: list[dict[str, Any]] = []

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
                [
                    request("POST", "/items", {"name": name, "price": "1.50"}, token)
                    for name in names
                ],
                201,
            )
            reads = [request("GET", f"/items/{item['id']}", token=token) for item in new]
            assert await each(reads, 200) == new
            change = {"price": "2.50", "description": "updated under load"}
            updated = await each(
                [request("PATCH", f"/items/{item['id']}", change, token) for item in new], 200
            )
            assert updated == [{**item, **change} for item in new]
            await each([request("GET", "/items?limit=100", token=token)] * CLIENTS, 200)
            stored += updated
    finally:
        for _, writer in connections:
            writer.close()
            await writer.wait_closed()
    return stored


def all_items(url: str) -> list[dict[str, Any]]:
    """Every stored item, a page at a time."""
    items: list[dict[str, Any]] = []
    while True:
        page = httpx.get(f"{url}/items", params={"offset": len(items), "limit": 100}, timeout=5)
        assert page.status_code == 200, page.text
        listing = page.json()
        assert (listing["offset"], listing["limit"]) == (len(items), 100)
        items += listing["items"]
        if len(items) >= listing["total"] or not listing["items"]:
            assert len(items) == listing["total"], listing
            return items


def test_many_clients_at_once_are_all_served_and_stored(server: Server, account: Account) -> None:
    try:
        stored = asyncio.run(
            asyncio.wait_for(at_once(server.port, ROUNDS, account.token), LOAD_TIMEOUT)
        )
    except TimeoutError:
        pytest.fail(f"{CLIENTS} clients were not served within {LOAD_TIMEOUT} s:\n{server.log()}")
    assert {item["owner_id"] for item in stored} == {account.id}
    assert account.token not in server.log()
    listed = {item["id"]: item for item in all_items(server.url)}
    assert [listed.get(item["id"]) for item in stored] == stored


def test_sign_ups_racing_for_one_email_let_one_win(server: Server) -> None:
    # Case variants of one address are one email: the unique constraint decides between them.
    async def sign_up_together() -> list[httpx.Response]:
        async with httpx.AsyncClient(base_url=server.url, timeout=LOAD_TIMEOUT) as client:
            return await asyncio.gather(
                *(
                    client.post("/users", json={"email": e, "password": PASSWORD})
                    for e in RACING_EMAILS
                )
            )

    answers = [answer(response) for response in asyncio.run(sign_up_together())]
    won = [body for status, body in answers if status == 201]
    lost = [body for status, body in answers if status != 201]
    assert len(won) == 1, answers
    assert won[0]["email"] == "racer@example.com"
    assert lost == [{"detail": "Email already registered"}] * (len(RACING_EMAILS) - 1)
    login = httpx.post(
        f"{server.url}/auth/token",
        data={"username": "RACER@example.com", "password": PASSWORD},
        timeout=REQUEST_TIMEOUT,
    )
    assert login.status_code == 200, login.text
    me = httpx.get(
        f"{server.url}/users/me",
        headers={"Authorization": f"Bearer {login.json()['access_token']}"},
        timeout=REQUEST_TIMEOUT,
    )
    assert answer(me) == (200, won[0])
    assert PASSWORD not in server.log()


# Every route that needs the database, each as a client would call it: with a token where the
# route wants one, so that the lookup of the token's user meets the outage too.
NEEDS_THE_DATABASE = [
    ("GET", "/items", None, False),
    ("GET", "/items/1", None, False),
    ("POST", "/items", {"name": "kept", "price": "1.00"}, True),
    ("PATCH", "/items/1", {"price": "2.00"}, True),
    ("DELETE", "/items/1", None, True),
    ("GET", "/users/me", None, True),
    ("POST", "/users", {"email": "down@example.com", "password": PASSWORD}, False),
    ("POST", "/auth/token", {"username": "down@example.com", "password": PASSWORD}, False),
    ("GET", "/health/ready", None, False),
]


@pytest.mark.parametrize(
    ("method", "path", "body", "with_token"),
    NEEDS_THE_DATABASE,
    ids=[f"{method} {path}" for method, path, _, _ in NEEDS_THE_DATABASE],
)
def test_a_database_that_cannot_be_opened_is_answered_503(
    outage: Server, method: str, path: str, body: dict[str, str] | None, with_token: bool
) -> None:
    headers = {"Authorization": f"Bearer {minted_token(1)}"} if with_token else {}
    if path == "/auth/token":
        sent: dict[str, Any] = {"data": body}
    else:
        sent = {"json": body}
    response = httpx.request(
        method, f"{outage.url}{path}", headers=headers, timeout=REQUEST_TIMEOUT, **sent
    )
    assert answer(response) == (503, UNAVAILABLE)
    assert response.headers["content-type"] == "application/json"
    health = httpx.get(f"{outage.url}/health", timeout=REQUEST_TIMEOUT)
    assert answer(health) == (200, {"status": "ok"})
    assert "Traceback" not in outage.log()


@pytest.mark.parametrize(
    ("method", "path", "body"),
    [
        ("POST", "/items", {"name": "kept", "price": "1.00"}),
        ("PATCH", "/items/1", {"price": "2.00"}),
        ("DELETE", "/items/1", None),
        ("GET", "/users/me", None),
    ],
)
def test_a_request_without_a_token_is_answered_401_before_the_database_is_asked(
    outage: Server, method: str, path: str, body: dict[str, str] | None
) -> None:
    response = httpx.request(method, f"{outage.url}{path}", json=body, timeout=REQUEST_TIMEOUT)
    assert answer(response) == (401, NOT_AUTHENTICATED)
    assert response.headers["www-authenticate"] == "Bearer"


def chunks(size: int) -> Iterator[bytes]:
    """`size` bytes of a JSON item, sent without a Content-Length (chunked)."""
    body = b'{"name": "big", "price": "1.00", "description": "' + b"x" * size
    for start in range(0, size, 4096):
        yield body[start : min(start + 4096, size)]


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_a_body_over_the_limit_is_answered_413(
    server: Server, account: Account, chunked: bool
) -> None:
    with httpx.Client(base_url=server.url, timeout=REQUEST_TIMEOUT) as client:
        for size, refused in ((BODY_LIMIT, False), (BODY_LIMIT + 1, True)):
            content = chunks(size) if chunked else b"x" * size
            headers = {"content-type": "application/json", **account.headers}
            response = client.post("/items", content=content, headers=headers)
            if refused:
                assert answer(response) == (413, TOO_LARGE)
            else:
                assert response.status_code == 422, response.text


@dataclass(frozen=True)
class FailedStart:
    """A start-up expected to fail: its exit status, its output and the key file it was given."""

    returncode: int
    output: str
    key_file: Path


UNREACHABLE_HOST = f"127.0.0.1:{free_port()}"
UNREACHABLE_PASSWORD = "pa55-" + uuid.uuid4().hex
SHORT_KEY = "short-" + uuid.uuid4().hex[:12]


@pytest.fixture(scope="module")
def failed_starts(tmp_path_factory: pytest.TempPathFactory) -> dict[str, FailedStart]:
    """Start-ups that must fail, run side by side: each costs an interpreter's start-up."""
    directory = tmp_path_factory.mktemp("failed")
    unreachable = f"postgresql+psycopg://app:{UNREACHABLE_PASSWORD}@{UNREACHABLE_HOST}/app"
    cases = {
        "database unreachable": (unreachable, {"AUTO_MIGRATE": "true"}),
        "production without a key": ("", {"ENVIRONMENT": "production"}),
        "a short key": ("", {"SECRET_KEY": SHORT_KEY}),
    }
    started: dict[str, tuple[subprocess.Popen[str], Path]] = {}
    for number, (name, (url, settings)) in enumerate(cases.items()):
        own = directory / str(number)
        own.mkdir()
        key_file = own / "secret_key"
        env = server_env(url or f"sqlite:///{own / 'app.db'}", key_file, **settings)
        process = subprocess.Popen(
            uvicorn(free_port()),
            cwd=PROJECT,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        started[name] = (process, key_file)
    failed: dict[str, FailedStart] = {}
    for name, (process, key_file) in started.items():
        try:
            output, _ = process.communicate(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
        failed[name] = FailedStart(process.returncode, output, key_file)
    return failed


def test_start_up_with_the_database_unreachable_exits_with_one_line(
    failed_starts: dict[str, FailedStart],
) -> None:
    result = failed_starts["database unreachable"]
    assert result.returncode == 3, result.output
    lines = [line for line in result.output.splitlines() if "Database unreachable: " in line]
    assert len(lines) == 1, result.output
    assert f"app:***@{UNREACHABLE_HOST}/app" in lines[0]
    assert UNREACHABLE_PASSWORD not in result.output
    assert "Traceback" not in result.output


@pytest.mark.parametrize(
    ("case", "line"),
    [
        ("production without a key", NO_PRODUCTION_KEY),
        ("a short key", "SECRET_KEY is shorter than 32 characters"),
    ],
)
def test_start_up_without_a_usable_signing_key_exits_with_one_line(
    failed_starts: dict[str, FailedStart], case: str, line: str
) -> None:
    result = failed_starts[case]
    assert result.returncode == 3, result.output
    assert result.output.count(line) == 1, result.output
    assert "Traceback" not in result.output
    assert SHORT_KEY not in result.output
    # Refused before any key file is made: production never writes one.
    assert not result.key_file.exists()


async def on_fresh_connections(port: int, requests: list[bytes]) -> list[tuple[int, Any]]:
    """Each request on a connection of its own, all at once, so that every worker takes some."""

    async def alone(sent: bytes) -> tuple[int, Any]:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            return await exchange(reader, writer, sent)
        finally:
            writer.close()
            await writer.wait_closed()

    return await asyncio.gather(*(alone(sent) for sent in requests))


def test_workers_on_a_fresh_database_share_the_key_they_make_and_it_outlives_a_restart(
    tmp_path: Path,
) -> None:
    # Every worker runs the migrations at start-up; one does them, the others wait for it.
    # No SECRET_KEY: every worker finds the key file missing, and all must sign with one key.
    key_file = tmp_path / "secret_key"
    with fresh_database(tmp_path) as url:
        env = server_env(url, key_file)
        with serving(tmp_path / "workers.log", env, "--workers", "4", started=4) as up:
            listed = httpx.get(f"{up.url}/items", timeout=REQUEST_TIMEOUT)
            assert answer(listed)[0] == 200, listed.text
            assert (listed.json()["items"], listed.json()["total"]) == ([], 0)
            user = sign_up_and_log_in(up.url, "workers@example.com")
            me = request("GET", "/users/me", token=user.token)
            answers = asyncio.run(
                asyncio.wait_for(
                    on_fresh_connections(up.port, [me] * FRESH_CONNECTIONS), LOAD_TIMEOUT
                )
            )
            assert answers == [(200, {"id": user.id, "email": user.email})] * FRESH_CONNECTIONS
            assert up.process.poll() is None, up.log()
        assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
        assert sorted(tmp_path.glob("secret_key*")) == [key_file]
        key = key_file.read_bytes()
        with serving(tmp_path / "restarted.log", env) as again:
            me_again = httpx.get(f"{again.url}/users/me", headers=user.headers, timeout=5)
        assert answer(me_again) == (200, {"id": user.id, "email": user.email})
        assert key_file.read_bytes() == key
