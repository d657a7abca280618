"""A throwaway PostgreSQL cluster from Debian's postgresql, for the checks that need a server.

`start` runs initdb in a fresh temporary directory as an unprivileged user (nobody when run as
root, which initdb refuses), starts the server on a free loopback port with its socket in that
directory and trust authentication, and writes the connection to STATE/server.json. Each check
then makes a database of its own on it and drops it afterwards; `stop` stops the server and
removes the directory.
"""

import contextlib
import json
import os
import re
import shutil
import socket
import tempfile
from pathlib import Path

from .common import fail, note, run, skip, text

SUPERUSER = "postgres"
NOBODY = 65534
START_TIMEOUT = 60


def server_binaries():
    """The bin directory of the newest installed PostgreSQL server, or a skip."""
    found = sorted(Path("/usr/lib/postgresql").glob("*/bin/initdb"),
                   key=lambda path: int(path.parent.parent.name) if path.parent.parent.name.isdigit() else 0)
    if not found:
        skip("no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb; "
             "Debian: postgresql, which scripts/deps.sh --test installs)")
    return found[-1].parent


def as_server_user():
    """The command prefix that runs a server program as an unprivileged user."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Cluster:
    """The running cluster a state directory describes."""

    def __init__(self, state_dir):
        self.state_dir = Path(state_dir)
        self.state_file = self.state_dir / "server.json"

    def load(self):
        if not self.state_file.is_file():
            skip(f"no PostgreSQL server running for the checks ({self.state_file} is missing: "
                 "its fixture, template.postgres.start, did not start one; see that test)")
        state = json.loads(self.state_file.read_text())
        self.bin, self.port, self.root = Path(state["bin"]), state["port"], Path(state["root"])
        return self

    def url(self, database, driver="postgresql+psycopg"):
        return f"{driver}://{SUPERUSER}@127.0.0.1:{self.port}/{database}"

    def client(self, program, *args):
        return [self.bin / program, "-h", "127.0.0.1", "-p", str(self.port), "-U", SUPERUSER, *args]

    @contextlib.contextmanager
    def database(self, name):
        """A fresh, empty database NAME for the duration of the block."""
        name = re.sub(r"[^a-z0-9_]", "_", name.lower())
        env = {"PATH": "/usr/bin:/bin", "PGCONNECT_TIMEOUT": "10"}
        run(self.client("dropdb", "--if-exists", "--force", name), cwd="/", env=env)
        made = run(self.client("createdb", name), cwd="/", env=env)
        if made.returncode != 0:
            fail(f"createdb {name} on 127.0.0.1:{self.port}: {text(made.stderr)}")
        try:
            yield name
        finally:
            run(self.client("dropdb", "--if-exists", "--force", name), cwd="/", env=env)

    # --- the fixture's two steps ---------------------------------------------

    def start(self):
        binaries = server_binaries()
        self.stop(quiet=True)
        root = Path(tempfile.mkdtemp(prefix="tesvo-pg-"))
        user = as_server_user()
        if user:
            os.chown(root, NOBODY, NOBODY)
        data = root / "data"
        init = run(user + [binaries / "initdb", "-D", data, "-U", SUPERUSER, "--auth=trust",
                           "--encoding=UTF8", "--locale=C.UTF-8", "--no-sync"], cwd=root)
        if init.returncode != 0:
            shutil.rmtree(root, ignore_errors=True)
            fail(f"initdb failed:\n{text(init.stdout + init.stderr)}")
        for _attempt in range(5):
            port = free_port()
            if self._start_server(user, binaries, root, port):
                break
        else:
            shutil.rmtree(root, ignore_errors=True)
            fail(f"the server did not start on a free port:\n{self._log(root)}")
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.state_file.write_text(json.dumps({"bin": str(binaries), "port": port, "root": str(root)}))
        note(f"PostgreSQL ({binaries.parent.name}) runs on 127.0.0.1:{port}, data in {data}")

    @staticmethod
    def _pg_ctl_start(user, binaries, root, port):
        options = (f"-c listen_addresses=127.0.0.1 -p {port} -k {root} -c fsync=off "
                   "-c synchronous_commit=off -c full_page_writes=off -c max_connections=200")
        return run(user + [binaries / "pg_ctl", "-D", root / "data", "-l", root / "server.log",
                           "-o", options, "-w", "-t", str(START_TIMEOUT), "start"], cwd=root)

    def _start_server(self, user, binaries, root, port):
        started = self._pg_ctl_start(user, binaries, root, port)
        if started.returncode == 0:
            return True
        if "already in use" not in self._log(root):
            shutil.rmtree(root, ignore_errors=True)
            fail(f"pg_ctl start failed:\n{text(started.stdout + started.stderr)}\n{self._log(root)}")
        return False

    @staticmethod
    def _log(root):
        log = Path(root) / "server.log"
        return log.read_text(errors="replace") if log.exists() else ""

    # --- an outage: the server stopped and started again, its data kept ------

    def halt(self):
        stopped = run(as_server_user() + [self.bin / "pg_ctl", "-D", self.root / "data", "-m",
                                          "fast", "-w", "stop"], cwd=self.root)
        if stopped.returncode != 0:
            fail(f"pg_ctl stop failed:\n{text(stopped.stdout + stopped.stderr)}")

    def resume(self):
        started = self._pg_ctl_start(as_server_user(), self.bin, self.root, self.port)
        if started.returncode != 0:
            fail(f"pg_ctl start on port {self.port} again failed:\n"
                 f"{text(started.stdout + started.stderr)}\n{self._log(self.root)}")

    def stop(self, quiet=False):
        if not self.state_file.is_file():
            if not quiet:
                note("no PostgreSQL server to stop")
            return
        state = json.loads(self.state_file.read_text())
        root = Path(state["root"])
        if (root / "data").is_dir():
            run(as_server_user() + [Path(state["bin"]) / "pg_ctl", "-D", root / "data", "-m", "fast",
                                    "-w", "stop"], cwd=root)
        shutil.rmtree(root, ignore_errors=True)
        self.state_file.unlink()
        if not quiet:
            note(f"stopped PostgreSQL on 127.0.0.1:{state['port']} and removed {root}")
