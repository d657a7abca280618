"""The key that signs access tokens.

SECRET_KEY, when set, is the key. Without it, development gets a random key kept in a file
(SECRET_KEY_FILE, `.secret_key` by default: mode 0600, ignored by git and docker), so that a
first run needs no set-up and tokens stay valid across restarts and across workers. With
ENVIRONMENT=production the app refuses to start without a SECRET_KEY: a generated file would
differ from host to host and vanish with the container.
"""

import os
import secrets
from pathlib import Path

MIN_KEY_LENGTH = 32


class SigningKeyError(Exception):
    """No usable signing key; the message is one line, fit to show at start-up."""


def load_signing_key(configured: str | None, key_file: Path, *, production: bool) -> str:
    """The configured key, else (outside production) the key file's, made on first use."""
    if configured:
        if len(configured) < MIN_KEY_LENGTH:
            raise SigningKeyError(f"SECRET_KEY is shorter than {MIN_KEY_LENGTH} characters")
        return configured
    if production:
        raise SigningKeyError(
            f"SECRET_KEY must be set (at least {MIN_KEY_LENGTH} characters)"
            " when ENVIRONMENT is production"
        )
    try:
        return _read_key_file(key_file)
    except FileNotFoundError:
        return _create_key_file(key_file)


def _read_key_file(key_file: Path) -> str:
    try:
        key = key_file.read_bytes().decode("ascii").strip()
    except FileNotFoundError:
        raise
    except OSError as error:
        raise SigningKeyError(
            f"Cannot read the signing key file {key_file}: {error.strerror}"
        ) from None
    except UnicodeDecodeError:
        raise SigningKeyError(f"The signing key file {key_file} is not ASCII text") from None
    if len(key) < MIN_KEY_LENGTH:
        raise SigningKeyError(
            f"The signing key file {key_file} holds fewer than {MIN_KEY_LENGTH} characters"
        )
    return key


def _create_key_file(key_file: Path) -> str:
    """Writes a new key beside its final name and links it into place only once it is
    complete: of several workers starting together, the first link wins and the others
    read the winner's key, so that all of them sign with the same one."""
    key = secrets.token_urlsafe(48)
    temporary = key_file.with_name(f"{key_file.name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    try:
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            pending = memoryview(f"{key}\n".encode("ascii"))
            while pending:
                pending = pending[os.write(descriptor, pending) :]
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        try:
            os.link(temporary, key_file)
        except FileExistsError:
            return _read_key_file(key_file)
    except OSError as error:
        raise SigningKeyError(
            f"Cannot create the signing key file {key_file}: {error.strerror}"
        ) from None
    finally:
        temporary.unlink(missing_ok=True)
    return key
