"""The orderly stop on SIGTERM (what `systemctl stop`, a reboot and an upgrade's restart send):
what the daemon owes for requests already taken is done (the verifier of a sign-in just
answered is stored, a join ends whole), the lines it held are written, "zeb-agent stopping" is
its last line and it exits 0, within 10 s; past that it exits 1 naming what was left. And the
service manager's notification protocol: READY=1, WATCHDOG=1 from the request server's thread,
STOPPING=1."""
import contextlib
import json
import re
import signal
import socket
import threading
import time
from pathlib import Path

import pytest

from conftest import agent_config
from test_join import GROUP, POLKIT, SSSD, sssd_text
from zeb import Client, config, request, stored_document, wait_for

PASSWORD = "alice-pass"
OK = {"status": True}
LOGIN = {"type": "Login", "username": "alice", "password": PASSWORD}
STOPPED = re.compile(r": <info> \(\w+\) zeb-agent stopping$")
SIGTERM_TAKEN = "SIGTERM received: zeb-agent finishes the work in hand, then stops"


def last_line(daemon):
    return daemon.log().rstrip("\n").splitlines()[-1]


def leftovers(daemon):
    """The processes of the daemon's run still there: the daemon and the commands it started."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            words = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if str(daemon.program) in words or str(daemon.stubs) in words:
            found.append(words)
    return found


def assert_stopped_in_order(daemon, status):
    assert status == 0, daemon.stderr()[-4000:]
    assert STOPPED.search(last_line(daemon)), daemon.log()[-2000:]
    assert leftovers(daemon) == []


def start_linked(daemon_factory, sim, config_=None):
    """A daemon whose own link is up (its hello received)."""
    before = len(sim.links())
    daemon = daemon_factory(config_).start()
    sim.wait_for(lambda: [l for l in sim.links()[before:] if l["open"] and l["messages"]], what="link")
    return daemon


def in_background(message):
    """Sends message on a thread of its own; the reply (or the failure) lands in result[0]."""
    result = []

    def send():
        try:
            result.append(request(message))
        except (OSError, ValueError) as error:
            result.append(error)
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread, result


@contextlib.contextmanager
def join_held_at_a_host_command(daemon_factory, sim):
    """A daemon, not joined, whose Join waits in a command of the host steps (sss_cache) until
    the block ends."""
    daemon = daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    assert wait_for(lambda: daemon.commands() == ["pam-auth-update --enable mkhomedir"])
    daemon.hold_command("sss_cache")
    try:
        in_background({"type": "Join", "domain": "corp", "username": "join_admin",
                       "password": "plumbo8806%"})
        assert wait_for(lambda: any(c.startswith("sss_cache") for c in daemon.commands()))
        yield daemon
    finally:
        daemon.release_command("sss_cache")


def cached_verifier():
    return json.loads(stored_document("CACHE") or "{}").get("alice", "")


def signed_in_just_before(daemon_factory, sim):
    """Five rounds of an online sign-in with SIGTERM right after its reply: each round's
    verifier (a new salt each time) is in the store; then it signs in offline after a restart."""
    seen = []
    for round_ in range(5):
        daemon = start_linked(daemon_factory, sim, agent_config(sim) if round_ == 0 else None)
        assert request(LOGIN) == OK
        assert_stopped_in_order(daemon, daemon.terminate())
        verifier = cached_verifier()
        assert verifier.startswith("$") and verifier not in seen, round_
        seen.append(verifier)
    sim.stop("backend")
    offline = daemon_factory().start()
    assert request(LOGIN) == OK
    return offline


def join_in_progress(daemon_factory, sim):
    """A join held at a host command when SIGTERM comes, released once the stop has begun: after
    a restart the machine is joined with every host file, or not joined and its files as before."""
    group = GROUP.read_text()
    with join_held_at_a_host_command(daemon_factory, sim) as daemon:
        daemon.process.terminate()
        assert wait_for(lambda: SIGTERM_TAKEN in daemon.log()), daemon.log()[-2000:]
    assert_stopped_in_order(daemon, daemon.process.wait(timeout=30))
    again = daemon_factory().start()
    log = again.log().split("zeb-agent started")[-1]
    if config().get("DOMAIN"):
        assert "(onStart) zeb-agent is already joined" in log and "is missing" not in log
        assert SSSD.read_text() == sssd_text("corp")
        assert POLKIT.read_text() == "[Configuration]\nAdminIdentities=unix-group:corp\n"
        assert GROUP.read_text() == group + "corp:x:40000:\n"
    else:
        assert "(onStart) zeb-agent is not joined" in log
        assert not SSSD.exists() and not POLKIT.exists() and GROUP.read_text() == group
    return again


def sign_in_held_at_the_identity_server(daemon_factory, sim):
    """SIGTERM while a sign-in waits for the identity server: it is answered, its verifier kept."""
    daemon = start_linked(daemon_factory, sim, agent_config(sim))
    sim.fault("identity", "POST", sim.token_path, action="delay", delay=1)
    thread, reply = in_background(LOGIN)
    sim.wait_records("identity", match=lambda r: r["path"] == sim.token_path)
    assert_stopped_in_order(daemon, daemon.terminate())
    thread.join(timeout=10)
    assert reply == [OK]
    assert cached_verifier().startswith("$")
    return daemon_factory().start()


MOMENTS = [signed_in_just_before, join_in_progress, sign_in_held_at_the_identity_server]


@pytest.mark.sanitized
@pytest.mark.parametrize("moment", MOMENTS, ids=[m.__name__ for m in MOMENTS])
def test_sigterm_finishes_what_is_owed_and_exits_0(daemon_factory, sim, host_dirs, moment):
    restarted = moment(daemon_factory, sim)
    assert_stopped_in_order(restarted, restarted.terminate())


CLOSED = "BoostService Session closed without error."


@pytest.mark.sanitized
def test_a_line_held_by_the_request_thread_reaches_the_log(daemon):
    """The line of a connection's end waits (up to 20 ms) for the next write-out; the client sees
    the end only after it was logged, and SIGTERM follows at once."""
    assert wait_for(lambda: daemon.log().count(CLOSED) == 1)  # the start-up's probe
    with Client() as client:
        client.send({})
        client.sock.shutdown(socket.SHUT_WR)
        assert client.sock.recv(1) == b""
        status = daemon.terminate()
    assert daemon.log().count(CLOSED) == 2
    assert_stopped_in_order(daemon, status)


class NotifySocket:
    """A datagram socket playing the service manager's: each message with when it came."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.received = []
        self.thread = threading.Thread(target=self.receive, daemon=True)
        self.thread.start()

    def receive(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if not data:  # shut down
                return
            self.received.append((time.monotonic(), data.decode()))

    def messages(self):
        return [message for _, message in self.received]

    def pings(self, since=0.0):
        return [at for at, message in self.received if message == "WATCHDOG=1" and at >= since]

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


HOLD = 4


def test_service_manager_hears_ready_watchdog_from_the_request_thread_and_stopping(daemon_factory,
                                                                                  tmp_path):
    manager = NotifySocket(tmp_path / "notify")
    try:
        daemon = daemon_factory().start(env_extra={
            "NOTIFY_SOCKET": str(tmp_path / "notify"), "WATCHDOG_USEC": "2000000",
            "ZEB_TEST_HOLD_ON_SIGUSR2": str(HOLD)})
        assert wait_for(lambda: manager.messages()[:1] == ["READY=1"])
        assert wait_for(lambda: len(manager.pings()) >= 3, timeout=15)
        held_at = time.monotonic()
        daemon.process.send_signal(signal.SIGUSR2)
        assert wait_for(lambda: len(manager.pings(since=held_at)) >= 2, timeout=15)
        # Pings come every second; none while the request server's thread is held.
        around = manager.pings(since=held_at - 1.5)
        assert max(b - a for a, b in zip(around, around[1:])) >= HOLD - 1
        status = daemon.terminate()
        assert wait_for(lambda: manager.messages()[-1:] == ["STOPPING=1"])
    finally:
        manager.close()
    messages = manager.messages()
    assert messages[0] == "READY=1" and messages[-1] == "STOPPING=1"
    assert set(messages[1:-1]) == {"WATCHDOG=1"}
    assert_stopped_in_order(daemon, status)
    # The commands the daemon runs do not take the service manager's variables for theirs.
    seen = daemon.command_environment("pam-auth-update")
    assert not {"NOTIFY_SOCKET", "WATCHDOG_USEC"} & set(seen), seen


def test_a_stop_that_cannot_finish_gives_up_after_10_s_naming_what_was_left(daemon_factory, sim,
                                                                            host_dirs):
    with join_held_at_a_host_command(daemon_factory, sim) as daemon:
        began = time.monotonic()
        status = daemon.terminate()
        waited = time.monotonic() - began
    assert status == 1 and waited >= 9.5, (status, waited)
    assert last_line(daemon).endswith(
        "<error> (watch) zeb-agent stopping: gave up waiting for: the request workers, "
        "the verifier queue")
    assert wait_for(lambda: leftovers(daemon) == [])
