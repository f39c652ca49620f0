"""A small client of the agent's local request protocol, for tests."""
import json
import socket
import time
from pathlib import Path

PORT = 8549
AGENT_DIR = Path("/etc/zeb-agent")
CONFIG_PATH = AGENT_DIR / "zeb-agent.cfg"
DATABASE_PATH = AGENT_DIR / "zeb-agent.db"
LOG_PATH = AGENT_DIR / "logs" / "zeb-agent.log"

NO_TYPE = 'ERROR : does not contain "type" in the msg'


def wait_for_port(port, process=None, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"daemon exited with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


def read_raw(sock, timeout=10.0):
    """Reads until the bytes received form one JSON value; returns them as received."""
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed after {data!r}")
        data += chunk
        try:
            json.loads(data)
            return data
        except json.JSONDecodeError:
            continue


class Client:
    def __init__(self, host="127.0.0.1", port=PORT):
        self.sock = socket.create_connection((host, port), timeout=10)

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


def wait_for(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
