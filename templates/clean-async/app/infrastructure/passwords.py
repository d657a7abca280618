"""PasswordHasher on pwdlib: Argon2id, each hash and check in a worker thread.

An Argon2id hash is meant to be slow and to need memory (with pwdlib's recommended
parameters, a large fraction of a second of CPU and 64 MiB). On the event loop it would stall
every other request for that long; in a thread, the loop goes on serving them. A semaphore
bounds how many run at once, so that a burst of logins queues instead of taking the
machine's memory.
"""

import asyncio

from pwdlib import PasswordHash

MAX_CONCURRENT_HASHES = 8


class PwdlibPasswordHasher:
    def __init__(
        self, password_hash: PasswordHash, max_concurrent: int = MAX_CONCURRENT_HASHES
    ) -> None:
        self._password_hash = password_hash
        self._slots = asyncio.Semaphore(max_concurrent)

    async def hash(self, password: str) -> str:
        async with self._slots:
            return await asyncio.to_thread(self._password_hash.hash, password)

    async def verify(self, password: str, password_hash: str) -> bool:
        async with self._slots:
            return await asyncio.to_thread(self._password_hash.verify, password, password_hash)
