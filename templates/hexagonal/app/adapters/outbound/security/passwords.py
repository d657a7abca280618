"""The PasswordHasher port on pwdlib."""

from pwdlib import PasswordHash

from app.core.ports import PasswordHasher


class PwdlibPasswordHasher(PasswordHasher):
    """Hashes with the first of pwdlib's hashers and verifies against any of them.

    The default is pwdlib's recommendation, Argon2id with its recommended cost; tests
    hand in a cheap Argon2id so that the suite stays fast.
    """

    def __init__(self, password_hash: PasswordHash | None = None) -> None:
        self._password_hash = password_hash or PasswordHash.recommended()

    def hash(self, password: str) -> str:
        return self._password_hash.hash(password)

    def verify(self, password: str, password_hash: str) -> bool:
        return self._password_hash.verify(password, password_hash)
