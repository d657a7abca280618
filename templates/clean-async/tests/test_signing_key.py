"""The signing key: from SECRET_KEY, else from a key file made on first start; and a start-up
that stops with one line when there is no usable key."""

import os
from collections.abc import Callable
from pathlib import Path

import pytest
from pydantic import SecretStr
from starlette.types import Message

from app.core.signing_key import SigningKeyError, load_signing_key
from app.core.startup import StartupAborted
from tests.conftest import make_app, settings_for

KEY = "k" * 32


def test_a_configured_key_is_used_and_no_file_is_made(tmp_path: Path) -> None:
    key_file = tmp_path / ".secret_key"
    assert load_signing_key(KEY, key_file, production=True) == KEY
    assert not key_file.exists()


def test_the_key_file_is_made_private_and_reused(tmp_path: Path) -> None:
    key_file = tmp_path / ".secret_key"
    key = load_signing_key(None, key_file, production=False)
    assert len(key) >= 32
    assert key_file.stat().st_mode & 0o777 == 0o600
    assert load_signing_key(None, key_file, production=False) == key
    # Nothing is left beside it.
    assert [path.name for path in tmp_path.iterdir()] == [".secret_key"]


def directory(path: Path) -> Path:
    path.mkdir()
    return path


# Each: SECRET_KEY, where the key file is (in the test's directory), production or not, and
# what the one line says.
REFUSALS: dict[str, tuple[str | None, Callable[[Path], Path], bool, str]] = {
    "short-key": ("k" * 31, lambda _: Path("unused"), False, "SECRET_KEY is shorter than 32"),
    "production-without-key": (None, lambda _: Path("unused"), True, "SECRET_KEY must be set"),
    "cannot-create": (None, lambda d: d / "missing" / ".secret_key", False, "Cannot create"),
    "unreadable": (None, lambda d: directory(d / ".secret_key"), False, "Cannot read"),
}


@pytest.mark.parametrize(
    ("configured", "key_file", "production", "reason"), REFUSALS.values(), ids=REFUSALS.keys()
)
def test_an_unusable_key_is_refused_in_one_line(
    tmp_path: Path,
    configured: str | None,
    key_file: Callable[[Path], Path],
    production: bool,
    reason: str,
) -> None:
    with pytest.raises(SigningKeyError) as refused:
        load_signing_key(configured, key_file(tmp_path), production=production)
    assert reason in str(refused.value)
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize(
    ("content", "reason"),
    [(b"short\n", "fewer than 32 characters"), (b"\xff" * 40, "not ASCII")],
    ids=["short", "not-ascii"],
)
def test_a_bad_key_file_is_refused(tmp_path: Path, content: bytes, reason: str) -> None:
    key_file = tmp_path / ".secret_key"
    key_file.write_bytes(content)
    os.chmod(key_file, 0o600)
    with pytest.raises(SigningKeyError, match=reason):
        load_signing_key(None, key_file, production=False)


@pytest.mark.anyio
@pytest.mark.parametrize(
    ("settings", "line"),
    [
        ({"secret_key": SecretStr("too-short")}, "SECRET_KEY is shorter than 32 characters"),
        (
            {"secret_key": None, "environment": "production"},
            "SECRET_KEY must be set (at least 32 characters) when ENVIRONMENT is production",
        ),
    ],
    ids=["short-key", "production-without-key"],
)
async def test_start_up_stops_with_one_line_without_a_usable_key(
    database_url: str, caplog: pytest.LogCaptureFixture, settings: dict[str, object], line: str
) -> None:
    app = make_app(settings_for(database_url=database_url, **settings))
    sent: list[Message] = []

    async def receive() -> Message:
        return {"type": "lifespan.startup"}

    async def send(message: Message) -> None:
        sent.append(message)

    with pytest.raises(StartupAborted):
        await app({"type": "lifespan", "asgi": {"version": "3.0"}, "state": {}}, receive, send)
    assert sent == [{"type": "lifespan.startup.failed", "message": ""}]
    assert [record.getMessage() for record in caplog.records] == [line]
