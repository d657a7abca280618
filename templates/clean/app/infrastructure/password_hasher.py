"""PasswordHasher on pwdlib: Argon2id, with the parameters pwdlib recommends."""

from pwdlib import PasswordHash


class PwdlibPasswordHasher:
    def __init__(self, password_hash: PasswordHash | None = None) -> None:
        # Tests pass a cheap Argon2id; production keeps the recommended cost.
        self._password_hash = PasswordHash.recommended() if password_hash is None else password_hash

    def hash(self, password: str) -> str:
        return self._password_hash.hash(password)

    def verify(self, password: str, password_hash: str) -> bool:
        return self._password_hash.verify(password, password_hash)
