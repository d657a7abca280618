"""The signing key: from SECRET_KEY, or from a key file made on first use."""

import os
from pathlib import Path

import pytest

from app.core.signing_key import SigningKeyError, load_signing_key

GOOD_KEY = "k" * 32


def test_a_configured_key_is_used_and_no_file_is_made(tmp_path: Path) -> None:
    assert load_signing_key(GOOD_KEY, tmp_path / "key", production=True) == GOOD_KEY
    assert not (tmp_path / "key").exists()


def test_without_a_key_a_file_is_made_once_private_and_reused(tmp_path: Path) -> None:
    key_file = tmp_path / "key"
    key = load_signing_key(None, key_file, production=False)
    assert len(key) >= 32
    assert key_file.stat().st_mode & 0o777 == 0o600
    assert load_signing_key(None, key_file, production=False) == key
    # Only the key file is left: no temporary file beside it.
    assert list(tmp_path.iterdir()) == [key_file]


@pytest.mark.parametrize(
    ("configured", "production", "message"),
    [
        ("k" * 31, False, "SECRET_KEY is shorter than 32 characters"),
        (
            None,
            True,
            "SECRET_KEY must be set (at least 32 characters) when ENVIRONMENT is production",
        ),
    ],
    ids=["short-key", "production-without-key"],
)
def test_a_missing_or_short_key_is_refused(
    tmp_path: Path, configured: str | None, production: bool, message: str
) -> None:
    with pytest.raises(SigningKeyError) as error:
        load_signing_key(configured, tmp_path / "key", production=production)
    assert str(error.value) == message
    assert not (tmp_path / "key").exists()


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"short\n", "holds fewer than 32 characters"),
        (b"\n", "holds fewer than 32 characters"),
        ("ключ".encode() * 10, "is not ASCII text"),
        (None, "Cannot read the signing key file"),
    ],
    ids=["short", "empty", "not-ascii", "unreadable"],
)
def test_an_unusable_key_file_is_refused(
    tmp_path: Path, content: bytes | None, message: str
) -> None:
    key_file = tmp_path / "key"
    if content is None:
        # A directory in its place: unreadable even to root, who ignores file modes.
        key_file.mkdir()
    else:
        key_file.write_bytes(content)
    with pytest.raises(SigningKeyError, match=message) as error:
        load_signing_key(None, key_file, production=False)
    assert "\n" not in str(error.value)


def test_a_key_file_that_cannot_be_made_is_refused(tmp_path: Path) -> None:
    with pytest.raises(SigningKeyError, match="Cannot create the signing key file"):
        load_signing_key(None, tmp_path / "missing" / "key", production=False)
    assert os.listdir(tmp_path) == []
