"""The token signing key: SECRET_KEY when set, else (outside production) a key file made on
the first start and reused after."""

from pathlib import Path

import pytest

from app.core.signing_key import SigningKeyError, load_signing_key

KEY = "k" * 32


def test_a_configured_key_is_used_and_no_file_is_made(tmp_path: Path) -> None:
    for production in (False, True):
        assert load_signing_key(KEY, tmp_path / "key", production=production) == KEY
    assert list(tmp_path.iterdir()) == []


def test_the_key_file_is_made_private_and_reused(tmp_path: Path) -> None:
    key_file = tmp_path / "key"
    key = load_signing_key(None, key_file, production=False)
    assert len(key) >= 32
    assert key_file.stat().st_mode & 0o777 == 0o600
    assert load_signing_key(None, key_file, production=False) == key
    # Nothing left beside it.
    assert list(tmp_path.iterdir()) == [key_file]


def refused_file(tmp_path: Path, content: bytes | None) -> Path:
    key_file = tmp_path / "key"
    if content is None:
        key_file.mkdir()  # exists, and cannot be read as a file (even by root)
    else:
        key_file.write_bytes(content)
    return key_file


@pytest.mark.parametrize(
    ("configured", "production", "content", "message"),
    [
        ("short", False, None, "SECRET_KEY is shorter than 32 characters"),
        ("k" * 31, True, None, "SECRET_KEY is shorter than 32 characters"),
        (None, True, b"k" * 64, "SECRET_KEY must be set .* when ENVIRONMENT is production"),
        (None, False, b"k" * 31 + b"\n", "holds fewer than 32 characters"),
        (None, False, b"\xff" * 40, "is not ASCII text"),
        (None, False, None, "Cannot read the signing key file"),
    ],
    ids=[
        "short key",
        "short key in production",
        "production ignores the file",
        "short file",
        "binary file",
        "unreadable file",
    ],
)
def test_an_unusable_key_is_refused_in_one_line(
    tmp_path: Path, configured: str | None, production: bool, content: bytes | None, message: str
) -> None:
    key_file = refused_file(tmp_path, content) if configured is None else tmp_path / "key"
    with pytest.raises(SigningKeyError, match=message) as raised:
        load_signing_key(configured, key_file, production=production)
    assert "\n" not in str(raised.value)
