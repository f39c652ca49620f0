"""The agent's HTTP and HTTPS clients against the simulator and raw sockets: certificate and
host checks, failure texts, deadlines, responses in pieces, requests sent as built."""
import socket
import subprocess
import threading
import time

import pytest

from conftest import BACKEND_PORT, BUILD_DIR, IDENTITY_PORT, agent_config

PROBE = BUILD_DIR / "tests" / "http_probe"
FORM = "client_id=zeb-agent&grant_type=password&username=alice&password=alice-pass"
RAW_PORT = 8181


def probe(*args):
    result = subprocess.run([str(PROBE), *args], capture_output=True, text=True, timeout=60)
    kind, _, rest = result.stdout.partition(" ")
    if kind == "status":
        code, _, body = rest.partition("\n")
        return int(code), body
    return "error", rest


@pytest.fixture
def configured(daemon_factory, sim):
    """Writes a configuration pointing at the simulator (no daemon needs to run)."""
    def write(**overrides):
        daemon_factory(agent_config(sim, **overrides))
    write()
    return write


# The probe's scheme, the server it reaches, its port, what it asks and its CA file setting.
SERVERS = {
    "identity": ("https", str(IDENTITY_PORT), "POST", "KEYCLOAK_CA_FILE"),
    "backend": ("https-backend", str(BACKEND_PORT), "GET", "BACKEND_CA_FILE"),
}


def ask(sim, server, host="127.0.0.1"):
    scheme, port, method, _ = SERVERS[server]
    if server == "identity":
        return probe(scheme, host, port, method, sim.token_path, FORM)
    return probe(scheme, host, port, method, "/api/v1/users/uid/50101")


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_https_verifies_against_the_configured_ca(configured, sim, host, server):
    status, body = ask(sim, server, host)
    # The backend wants a token: reaching it is enough here.
    assert (status, "access_token" in body) == ((200, True) if server == "identity" else (401, False))
    [hello] = sim.handshakes(server)
    # A name goes out as SNI; an address never does.
    assert hello["sni"] == (None if host == "127.0.0.1" else "localhost")


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize(
    "mode, ca_setting, reason",
    [("trusted", None, "unable to get local issuer certificate"),
     ("untrusted", "ca", "unable to get local issuer certificate"),
     ("wrong-host", "ca", "IP address mismatch"),
     ("expired", "ca", "certificate has expired")],
    ids=["no-ca-file", "untrusted-ca", "wrong-host", "expired"],
)
def test_https_refuses_an_unverified_server(configured, sim, server, mode, ca_setting, reason):
    configured(**{SERVERS[server][3]: sim.ca_file if ca_setting else ""})
    sim.tls(mode, server)
    status, text = ask(sim, server)
    assert status == "error" and text.startswith("certificate verify failed") and reason in text
    assert sim.records(server) == []


@pytest.mark.parametrize("scheme", ["http", "https-backend"])
def test_error_statuses_come_with_their_bodies(configured, sim, scheme):
    if scheme == "http":
        sim.tls("plain", "backend")
    sim.fault("backend", "GET", "/missing", status=404, body="nothing here")
    assert probe(scheme, "127.0.0.1", "8080", "GET", "/missing") == (404, "nothing here")


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_unresolvable_name_is_resolve_error_and_refused_port_is_not(configured, scheme):
    assert probe(scheme, "no-such-host.invalid", "8080", "GET", "/") == ("error", "resolve_error")
    status, text = probe(scheme, "127.0.0.1", "8090", "GET", "/")
    assert status == "error" and text != "resolve_error" and "refused" in text


@pytest.mark.parametrize("scheme, port, server", [("http", "8080", "backend"), ("https", str(IDENTITY_PORT), "identity")])
def test_a_silent_server_fails_with_timeout(configured, sim, scheme, port, server):
    configured(HTTP_TIMEOUT_SECONDS=1)
    if scheme == "http":
        sim.tls("plain", "backend")
    sim.fault(server, "*", "/", action="hang", times=None)
    started = time.monotonic()
    assert probe(scheme, "127.0.0.1", port, "GET", "/slow") == ("error", "timeout")
    # Bounded by the setting, not by the server.
    assert time.monotonic() - started < 30


class RawServer:
    """Accepts one connection, records the request bytes and answers with the given pieces."""

    def __init__(self, pieces, pause=0.2):
        self.pieces, self.pause, self.received = pieces, pause, b""
        self.listener = socket.create_server(("127.0.0.1", RAW_PORT))
        self.listener.settimeout(20)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(10)
            while b"\r\n\r\n" not in self.received:
                self.received += conn.recv(4096)
            for piece in self.pieces:
                conn.sendall(piece)
                time.sleep(self.pause)

    def close(self):
        self.thread.join(timeout=20)
        self.listener.close()
        assert not self.thread.is_alive()


def test_response_in_pieces_and_request_as_built(configured):
    server = RawServer([b"HTTP/1.1 200 OK\r\nContent-", b"Length: 11\r\n\r\nhello", b" world"])
    try:
        assert probe("--no-host", "http", "127.0.0.1", str(RAW_PORT), "GET", "/x") == (200, "hello world")
    finally:
        server.close()
    # No field added: a request built without Host goes without one.
    assert server.received == b"GET /x HTTP/1.1\r\n\r\n"


def test_response_ended_by_close(configured):
    server = RawServer([b"HTTP/1.1 401 Unauthorized\r\n\r\n", b"denied"], pause=0)
    try:
        # The body runs to the end of the connection.
        assert probe("http", "127.0.0.1", str(RAW_PORT), "GET", "/") == (401, "denied")
    finally:
        server.close()
