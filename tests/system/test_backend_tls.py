"""The link to the backend over verified TLS: the join and look-ups over https and the websocket
over wss with the right CA, refusals of servers that cannot prove who they are (REST and the
websocket alike), the plain link with its warning, a CA file replaced while the daemon runs,
and sessions resumed."""
import shutil
import subprocess
from pathlib import Path
import socket
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import BACKEND_PORT, agent_config
from zeb import request, stored_document, wait_for

PLAIN_WARNING = "<warning> (warnIfBackendLinkPlain) the backend link is not encrypted"

# Which certificate the backend shows, which CA the daemon is told of, and the reason logged.
REFUSALS = [
    ("trusted", "untrusted_ca_file", "unable to get local issuer certificate"),
    ("wrong-host", "ca_file", "IP address mismatch"),
    ("expired", "ca_file", "certificate has expired"),
]
REFUSAL_IDS = ["wrong-ca", "wrong-host", "expired"]


def joined():
    return stored_document("JOIN_TOKENS") is not None


@pytest.mark.parametrize("setting, mode, encrypted", [
    ({"BACKEND_TLS": True}, "trusted", True),
    ({}, "trusted", True),
    ({"BACKEND_TLS": False}, "plain", False),
], ids=["tls", "setting-absent", "plain"])
def test_join_look_up_and_link(daemon_factory, sim, setting, mode, encrypted):
    sim.tls(mode, "backend")
    config = agent_config(sim, **setting)
    if not setting:
        del config["BACKEND_TLS"]  # as a configuration written before the setting existed
    daemon = daemon_factory(config).start()
    link = sim.wait_link(messages=1)
    assert request({"type": "Lookup", "name": "alice"})["status"]["uid"]["id"] == 50101
    records = sim.records("backend")
    assert [r["path"] for r in records] == ["/api/v1/join/computer", "/wscomputer",
                                             "/api/v1/users/userId/alice%40quorvex"]
    assert all(r["tls"] is encrypted for r in records)
    assert link["open"] and joined()
    # An IP address goes out as no SNI name; the warning comes at every start of a plain link.
    assert all(h["sni"] is None for h in sim.handshakes("backend"))
    assert (PLAIN_WARNING in daemon.log()) is not encrypted


@pytest.mark.parametrize("mode, ca, reason", REFUSALS, ids=REFUSAL_IDS)
def test_unverified_backend_gets_no_join(daemon_factory, sim, mode, ca, reason):
    sim.tls(mode, "backend")
    daemon = daemon_factory(agent_config(sim, BACKEND_CA_FILE=getattr(sim, ca))).start()
    assert wait_for(lambda: reason in daemon.log())
    # The handshake was refused before any request was sent.
    assert sim.handshakes("backend") and sim.records("backend") == []
    assert not joined() and sim.computers() == []


@pytest.fixture
def ca_copy(tmp_path, sim):
    """A CA file of the daemon's own, which a test may replace while the daemon runs."""
    path = tmp_path / "backend-ca.pem"
    shutil.copyfile(sim.ca_file, path)
    return path


@pytest.fixture
def linked_with_copy(daemon_factory, sim, ca_copy):
    daemon = daemon_factory(agent_config(sim, BACKEND_CA_FILE=str(ca_copy))).start()
    daemon.link = sim.wait_link(messages=1)
    return daemon


@pytest.mark.sanitized
@pytest.mark.parametrize("mode, ca, reason", REFUSALS, ids=REFUSAL_IDS)
def test_unverified_backend_gets_no_link_and_no_look_up(linked_with_copy, sim, ca_copy, mode, ca,
                                                        reason):
    daemon = linked_with_copy
    # The CA file is read anew when it changes: no restart is needed.
    shutil.copyfile(getattr(sim, ca), ca_copy)
    sim.tls(mode, "backend")  # listens anew: the link drops and the daemon tries again
    refused = f"TLS handshake error. error name : certificate verify failed: {reason}"
    assert wait_for(lambda: refused in daemon.log(), timeout=20)
    sim.clear("backend")
    request({"type": "Lookup", "name": "bob"})
    assert sim.records("backend") == [] and sim.handshakes("backend")
    assert not any(link["open"] for link in sim.links())
    # Back to the right CA and certificate: the link comes back, and look-ups reach the backend.
    shutil.copyfile(sim.ca_file, ca_copy)
    sim.tls("trusted", "backend")
    sim.wait_link(messages=1, timeout=30)
    assert request({"type": "Lookup", "name": "carol"})["status"]["uid"]["id"] == 50103


def test_a_backend_that_never_answers_the_tls_handshake_is_given_up(linked, sim):
    sim.stop("backend")
    # Takes the connections and says nothing: each attempt ends at the handshake bound.
    with socket.create_server(("127.0.0.1", BACKEND_PORT)):
        assert wait_for(lambda: "TLS handshake error. error name : timeout" in linked.log(), timeout=20)
    sim.start("backend")
    sim.wait_link(messages=1, timeout=30)


def test_sessions_are_resumed(linked, sim):
    sim.set_users({"alice": "alice-pass"})
    for name in ("alice", "bob", "carol"):
        request({"type": "Lookup", "name": name})
    for _ in range(3):
        assert request({"type": "Login", "username": "alice", "password": "alice-pass"})["status"] is True
    look_ups = [r for r in sim.records("backend") if r["path"].startswith("/api/v1/users/")]
    grants = [r for r in sim.records("identity") if r["path"] == sim.token_path]
    # Each exchange after the first with a server resumes the session of the one before.
    assert [r["resumed"] for r in look_ups][1:] == [True, True]
    assert [r["resumed"] for r in grants] == [False, True, True]


@pytest.mark.concurrency
def test_look_ups_at_once_share_the_trust_and_the_session(linked, sim):
    names = [f"nobody{index}" for index in range(24)]
    with ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(lambda name: request({"type": "Lookup", "name": name}), names))
    assert all(reply["status"] is False for reply in replies)
    look_ups = [r for r in sim.records("backend") if r["path"].startswith("/api/v1/users/userId/nobody")]
    assert len(look_ups) == len(names) and all(r["status"] == 404 for r in look_ups)
    assert all(r["resumed"] for r in look_ups)
    assert linked.alive()


@pytest.fixture
def simulator_ca_in_the_system_store(sim):
    """The simulator's CA among the system's trusted authorities, as update-ca-certificates
    links them: by subject hash in /etc/ssl/certs."""
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", sim.ca_file],
                                  capture_output=True, text=True, check=True).stdout.strip()
    link = Path("/etc/ssl/certs") / f"{subject_hash}.0"
    assert not link.exists()
    shutil.copy(sim.ca_file, link)
    yield
    link.unlink()


def test_servers_trusted_through_the_system_store(daemon_factory, sim, simulator_ca_in_the_system_store):
    config = agent_config(sim)
    del config["BACKEND_CA_FILE"], config["KEYCLOAK_CA_FILE"]
    daemon_factory(config).start()
    assert sim.wait_link(messages=1)["open"] and joined()
    assert request({"type": "Lookup", "name": "alice"})["status"]["uid"]["id"] == 50101
    assert request({"type": "Login", "username": "alice", "password": "alice-pass"}) == {"status": True}
