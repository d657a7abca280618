"""Runs inside a network namespace of its own (unshare --net), where only loopback exists:
serves the project, opens its /docs in headless Chromium, and prints one JSON object with the
API's operations (from /openapi.json), the rendered page's DOM and the browser's messages.

usage: browse.py PROJECT_DIR LOG_FILE SCREENSHOT   (uvicorn found on PATH)
"""

import fcntl
import json
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
START_TIMEOUT = 60
# Virtual time the page gets to load and run its scripts before the DOM is taken.
BUDGET_MS = 15000
BROWSER_TIMEOUT = 120


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(sock, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def fetch(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        return response.read()


def chromium(profile, *options):
    command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-dev-shm-usage", "--hide-scrollbars", f"--user-data-dir={profile}",
               f"--virtual-time-budget={BUDGET_MS}", *options]
    return subprocess.run(command, capture_output=True, timeout=BROWSER_TIMEOUT,
                          stdin=subprocess.DEVNULL)


def main(project, log_path, screenshot):
    loopback_up()
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    with open(log_path, "wb") as log:
        server = subprocess.Popen(["uvicorn", "app.main:app", "--host", "127.0.0.1", "--port",
                                   str(port)], cwd=project, stdout=log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                fetch(f"{base}/health")
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    print(json.dumps({"error": "the server did not come up"}))
                    return
                time.sleep(0.1)
        openapi = json.loads(fetch(f"{base}/openapi.json"))
        operations = [{"method": method, "path": path, "operation_id": operation.get("operationId"),
                       "tags": operation.get("tags", [])}
                      for path, methods in openapi["paths"].items()
                      for method, operation in methods.items()]
        with tempfile.TemporaryDirectory() as profile:
            # One page load: the DOM after the scripts ran on stdout, and the screenshot.
            shown = chromium(profile, "--dump-dom", f"--screenshot={screenshot}",
                             "--window-size=1280,1800", f"{base}/docs")
        redoc = fetch(f"{base}/redoc").decode("utf-8", "replace")
        print(json.dumps({"operations": operations, "dom": shown.stdout.decode("utf-8", "replace"),
                          "redoc": redoc, "browser": shown.stderr.decode("utf-8", "replace"),
                          "status": shown.returncode}))
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main(*sys.argv[1:4])
