"""A small client of the agent's local request protocol, for tests."""
import json
import re
import socket
import subprocess
import threading
import time
import weakref
from pathlib import Path

PORT = 8549
# The daemon's Unix socket, which the login stack and zebctl try before the port.
SOCKET_PATH = Path("/run/zeb-agent/socket")
AGENT_DIR = Path("/etc/zeb-agent")
CONFIG_PATH = AGENT_DIR / "zeb-agent.cfg"
DATABASE_PATH = AGENT_DIR / "zeb-agent.db"
LOG_PATH = AGENT_DIR / "logs" / "zeb-agent.log"

NO_TYPE = 'ERROR : does not contain "type" in the msg'


def wait_for_port(port, process=None, timeout=30.0):
    """Waits until the daemon answers a request: it listens before its start-up is over (an
    automatic join runs in between), and answers only once it is."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"daemon exited with status {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as sock:
                sock.sendall(b"{}")
                read_raw(sock, timeout=max(0.1, deadline - time.monotonic()))
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing answers on port {port}")


# Bytes received after the value read_raw returned, per socket: two replies may arrive in one
# receive.
_leftovers = weakref.WeakKeyDictionary()


def read_raw(sock, timeout=10.0):
    """Reads until the bytes received form one JSON value; returns that value's bytes as received."""
    sock.settimeout(timeout)
    decoder = json.JSONDecoder()
    data = _leftovers.pop(sock, b"")
    while True:
        text = data.decode(errors="surrogateescape")
        stripped = text.lstrip()
        if stripped:
            try:
                _, end = decoder.raw_decode(stripped)
                consumed = len((text[: len(text) - len(stripped)] + stripped[:end]).encode(errors="surrogateescape"))
                if consumed < len(data):
                    _leftovers[sock] = data[consumed:]
                return data[:consumed]
            except json.JSONDecodeError:
                pass
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed after {data!r}")
        data += chunk


class Client:
    """A connection to the daemon's port, or to the Unix socket at path when one is given."""

    def __init__(self, host="127.0.0.1", port=PORT, path=None):
        if path is None:
            self.sock = socket.create_connection((host, port), timeout=10)
        else:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.settimeout(10)
            self.sock.connect(str(path))

    def send_raw(self, data: bytes) -> bytes:
        self.sock.sendall(data)
        return read_raw(self.sock)

    def send(self, request):
        data = request if isinstance(request, bytes) else json.dumps(request).encode()
        return json.loads(self.send_raw(data))

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def request(message):
    with Client() as client:
        return client.send(message)


def compact(value):
    """A JSON value as the agent's clients send it: no spaces, keys sorted, UTF-8."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def wait_for(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def stored_document(name):
    """A document of the agent's store, or None."""
    import sqlite3

    if not DATABASE_PATH.exists():
        return None
    with sqlite3.connect(DATABASE_PATH) as db:
        row = db.execute("SELECT JsonDocument FROM JsonEntry WHERE Name = ?", (name,)).fetchone()
    return None if row is None else row[0]


def config():
    return json.loads(CONFIG_PATH.read_text())


def run_pamtester(service, user, password, *operations):
    """Runs pamtester on a PAM service, answering the password prompt; returns (succeeded, the
    last thing pamtester said: the PAM message of a failure or the line of the last success)."""
    result = subprocess.run(["/usr/bin/pamtester", service, user, *operations], input=password + "\n",
                            capture_output=True, text=True, timeout=120)
    # A failure follows the password prompt on the same line.
    said = re.findall(r"pamtester: (.*)", result.stdout + "\n" + result.stderr)
    return result.returncode == 0, said[-1] if said else ""


class StandIn:
    """Plays the daemon on 127.0.0.1:8549 as root (or on the Unix socket at path, which any user
    may connect to): records every request (one per connection) and answers it with
    answer(request bytes), or closes without answering when that is None."""

    def __init__(self, answer, path=None):
        self.answer = answer
        self.requests = []
        self.stopped = threading.Event()
        if path is None:
            self.listener = socket.socket()
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", PORT))
        else:
            self.listener = socket.socket(socket.AF_UNIX)
            self.listener.bind(str(path))
            Path(path).chmod(0o666)
        self.listener.listen()
        self.listener.settimeout(0.05)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.take(conn)

    def take(self, conn):
        """Serves one accepted connection; in turn, so an answer held back delays the next."""
        self.handle(conn)

    def handle(self, conn):
        """Reads one request from conn, records it and answers it; closes conn."""
        with conn:
            try:
                request = read_raw(conn)
            except (OSError, ConnectionError):
                return
            self.requests.append(request)
            reply = self.answer(request)
            if reply is not None:
                conn.sendall(reply)

    def messages(self):
        return [json.loads(request) for request in self.requests]

    def types(self):
        return [message["type"] for message in self.messages()]

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.listener.close()


# What the daemon logs once it has stored the offline verifier of an online sign-in, which it
# makes after the sign-in's reply.
VERIFIER_STORED = "offline verifier stored for "


def sign_in_online(daemon, user, password):
    """An online Login that succeeds, and the wait until its offline verifier is stored."""
    stored = daemon.log().count(VERIFIER_STORED + user + "\n")
    assert request({"type": "Login", "username": user, "password": password}) == {"status": True}
    assert wait_for(lambda: daemon.log().count(VERIFIER_STORED + user + "\n") > stored)
