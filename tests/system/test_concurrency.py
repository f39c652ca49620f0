"""No local caller can stall the others: whatever else the daemon is waiting for, and whatever an
unprivileged user does to it, root's look-up of a cached user is answered at once."""
import json
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, agent_config
from test_nss import passwd_line, probe
from zeb import PORT, Client, config, request, wait_for

NOBODY = 65534
# Generous: the figures themselves belong to the benchmark.
PROMPT = 1.0
WRONG = "not-the-password"


def timed_lookup(name="alice"):
    started = time.monotonic()
    reply = request({"type": "Lookup", "name": name})
    return time.monotonic() - started, reply


def assert_lookups_prompt(user_id):
    for _ in range(5):
        elapsed, reply = timed_lookup()
        assert reply["status"]["userId"] == user_id
        assert elapsed < PROMPT, f"a cached look-up took {elapsed:.2f} s"


class AsNobody:
    """A Python program run as uid 65534 that sets up its load, prints "ready" and then holds it
    until it is stopped."""

    def __init__(self, body):
        program = textwrap.dedent("""
            import json, resource, socket, sys, time
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            PORT = %d
            def connect():
                return socket.create_connection(("127.0.0.1", PORT), timeout=30)
        """ % PORT) + textwrap.dedent(body) + "\nprint('ready', flush=True)\ntime.sleep(600)\n"
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             sys.executable, "-c", program], stdout=subprocess.PIPE, text=True)
        # What the program printed before it was ready.
        self.said = []
        for line in self.process.stdout:
            if line.strip() == "ready":
                break
            self.said.append(line.strip())

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=10)


# Requests without end and replies never read, until the daemon stops reading too: its replies
# have backed up.
FLOOD = """
    def flood(conn, message, seconds=30):
        conn.setblocking(False)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                conn.send(message)
            except BlockingIOError:
                return True
        return False
"""


def non_reading_client(daemon, sim):
    return AsNobody(FLOOD + """
        held = socket.socket()
        held.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        held.connect(("127.0.0.1", PORT))
        assert flood(held, json.dumps({"type": "Lookup", "name": "alice"}).encode())
    """)


def idle_connections(daemon, sim):
    return AsNobody("""
        held = []
        for _ in range(1100):
            try:
                held.append(connect())
            except OSError:
                break
    """)


def wrong_password_logins(daemon, sim):
    return AsNobody("""
        held = []
        for _ in range(100):
            conn = connect()
            conn.sendall(json.dumps({"type": "Login", "username": "alice",
                                     "password": "%s"}).encode())
            held.append(conn)
    """ % WRONG)


class RootRequest:
    """A root request sent from a thread, its reply kept."""

    def __init__(self, message):
        self.reply = None
        self.thread = threading.Thread(target=self.send, args=(message,), daemon=True)
        self.thread.start()

    def send(self, message):
        with Client() as client:
            client.sock.settimeout(60)
            self.reply = client.send(message)

    def stop(self):
        self.thread.join(timeout=60)


def slow_identity_server(daemon, sim):
    sim.fault("identity", "POST", sim.token_path, action="delay", delay=8)
    return RootRequest({"type": "Login", "username": "alice", "password": "alice-pass"})


def slow_join(daemon, sim):
    sim.fault("backend", "POST", "/api/v1/join/computer", action="delay", delay=8)
    settings = config()
    return RootRequest({"type": "Join", "domain": settings["DOMAIN"],
                        "username": settings.get("AUTO_JOIN_USERNAME", "join_admin"),
                        "password": settings.get("AUTO_JOIN_PASSWORD", "plumbo8806%")})


@pytest.mark.concurrency
@pytest.mark.parametrize("load", [non_reading_client, idle_connections, wrong_password_logins,
                                  slow_identity_server, slow_join])
def test_cached_lookup_is_prompt_whatever_else_goes_on(linked, sim, load):
    first = request({"type": "Lookup", "name": "alice"})
    user_id = first["status"]["userId"]
    held = load(linked, sim)
    try:
        time.sleep(0.5)
        assert_lookups_prompt(user_id)
    finally:
        held.stop()
    assert linked.alive()


@pytest.mark.concurrency
def test_excess_connections_are_closed_at_once(daemon):
    """Connections beyond one caller's cap are closed at once, with one log line for the lot."""
    load = AsNobody("""
        import select
        held = [connect() for _ in range(200)]
        time.sleep(1)
        poller = select.poll()
        for conn in held:
            poller.register(conn, select.POLLIN)
        ready = {fd for fd, _ in poller.poll(0)}
        print(sum(1 for conn in held if conn.fileno() in ready and conn.recv(1) == b""), flush=True)
    """)
    try:
        [closed] = load.said
        assert int(closed) >= 200 - 64, [l for l in daemon.log().splitlines() if "refused" in l]
        assert wait_for(lambda: "too many connections: refused" in daemon.log())
        assert daemon.log().count("too many connections: refused") == 1
    finally:
        load.stop()
    assert daemon.alive()


# Not run under the sanitizers: it takes the daemon tens of thousands of requests to back up.
def test_reply_not_taken_in_time_closes_the_connection(daemon):
    """A client whose replies back up is cut off once a reply has waited the write deadline."""
    # One request per receive: the daemon reads at most 4096 bytes at a time.
    message = json.dumps({"type": "Lookup", "uid": "40000"}).encode().ljust(4096)
    cut_off = lambda: "the client did not take its reply" in daemon.log()
    with socket.socket() as conn:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conn.connect(("127.0.0.1", PORT))
        conn.setblocking(False)
        deadline = time.monotonic() + 60
        # Whatever the daemon still reads makes more replies, until one of them is stuck.
        while not cut_off() and time.monotonic() < deadline:
            try:
                conn.send(message)
            except BlockingIOError:
                time.sleep(0.1)
            except OSError:
                break
        assert wait_for(cut_off)
    assert request({"type": "NoSuchType"})["status"] is False
    assert daemon.alive()


def test_socket_activation_uses_the_inherited_listener(daemon_factory):
    """Handed a listening socket by the service manager, the daemon answers on it instead of
    binding the port itself (which would fail while the socket is held), and keeps the
    activation variables from the commands it runs."""
    daemon = daemon_factory()
    # It hands its children only the variables named.
    daemon.start(prefix=["systemd-socket-activate", "-l", f"127.0.0.1:{PORT}", "-E", "PATH",
                         "-E", "ZEB_STUB_LOG"])
    reply = request({"type": "NoSuchType"})
    assert reply["status"] is False
    assert Path(f"/proc/{daemon.process.pid}/exe").resolve() == (BUILD_DIR / "zeb-agent").resolve()
    environment = daemon.command_environment("pam-auth-update")
    assert not {"LISTEN_FDS", "LISTEN_PID"} & set(environment)
    assert "cannot listen" not in daemon.stderr()


@pytest.fixture
def names_through_the_daemon(monkeypatch):
    """passwd and group answered by "files", then the daemon through libnss_zeb.so.2 from the
    build directory, for the commands the daemon runs too."""
    nsswitch = Path("/etc/nsswitch.conf")
    original = nsswitch.read_text() if nsswitch.exists() else ""
    kept = [line for line in original.splitlines() if not line.startswith(("passwd:", "group:"))]
    nsswitch.write_text("\n".join(["passwd: files zeb", "group: files zeb", *kept]) + "\n")
    monkeypatch.setenv("LD_LIBRARY_PATH", str(BUILD_DIR))
    yield
    nsswitch.write_text(original)


def test_open_session_when_usermod_asks_the_daemon(daemon_factory, sim, stubs, names_through_the_daemon):
    """The real usermod resolves the user through the name service, which asks the daemon while
    the daemon waits for usermod."""
    (stubs / "usermod").unlink()
    daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)
    assert request({"type": "Login", "username": "alice", "password": "alice-pass"}) == {"status": True}
    started = time.monotonic()
    assert request({"type": "OpenSession"}) == {"status": True}
    assert time.monotonic() - started < 10
    domain = config()["DOMAIN"]
    [line] = [l for l in Path("/etc/group").read_text().splitlines() if l.startswith(f"{domain}:")]
    assert "alice" in line.split(":")[3].split(",")


class RootLookup(RootRequest):
    """A root look-up sent from a thread, with how long its reply took."""

    def __init__(self, name):
        self.elapsed = None
        self.started = time.monotonic()
        super().__init__({"type": "Lookup", "name": name})

    def send(self, message):
        super().send(message)
        self.elapsed = time.monotonic() - self.started


# The backend's look-ups of users; those of carol are made to hang.
USERS_PATH = "/api/v1/users/userId/"
CAROL = USERS_PATH + "carol"


@pytest.mark.concurrency
def test_lookups_that_ask_the_backend_wait_only_on_their_own_exchange(linked, sim):
    """Sign-ins held 8 s at the identity server take every request worker, and look-ups of
    another user hang at the backend: a look-up of a user not cached yet is answered in the
    backend's own time."""
    sim.fault("identity", "POST", sim.token_path, action="delay", delay=8, times=None)
    sim.fault("backend", "GET", CAROL, action="hang", times=None)
    held = [RootRequest({"type": "Login", "username": "alice", "password": "alice-pass"})
            for _ in range(6)]
    hanging = [RootLookup("carol") for _ in range(3)]
    try:
        assert wait_for(lambda: len(sim.records("identity")) >= 4)
        elapsed, reply = timed_lookup("bob")
        assert reply["status"]["userId"] == "bob@quorvex" and reply["status"]["uid"]["id"] == 50102
        assert elapsed < PROMPT, f"a look-up asking the backend took {elapsed:.2f} s"
    finally:
        sim.clear_faults()
        for request_ in held + hanging:
            request_.stop()
    # The hanging ones ended at the exchange's bound, as the backend not being reached.
    assert all(r.reply is not None for r in hanging)
    assert linked.alive()


LANE_THREADS = 8
WAITS = "every look-up thread is busy: the look-up waits for one"
BUSY = 'no look-up thread came free in time: answered "look-ups busy: try again"'
DAVE = "SUCCESS 0 " + passwd_line("dave@quorvex")


def backend_asked(sim, user):
    """How many look-ups of user the backend has received."""
    return len([r for r in sim.records("backend") if r["target"].startswith(USERS_PATH + user)])


def saturate(sim, batches, daemon):
    """Look-ups of carol hanging at the backend (each until the exchange's 2 s bound): a batch
    takes every thread of the lane, and a second batch, sent a second later, waits for the
    first one's threads and takes them as they come free, before any look-up sent after it."""
    hanging = []
    for batch in range(batches):
        waiting = daemon.log().count(WAITS)
        hanging += [RootLookup("carol") for _ in range(LANE_THREADS)]
        if batch == 0:
            assert wait_for(lambda: backend_asked(sim, "carol") >= LANE_THREADS)
            time.sleep(1)
        else:
            assert wait_for(lambda: daemon.log().count(WAITS) >= waiting + LANE_THREADS)
    return hanging


def leaving_lookup(daemon, name):
    """A look-up whose client goes as soon as the daemon has it waiting for a thread."""
    waiting = daemon.log().count(WAITS)
    with Client() as client:
        client.sock.sendall(json.dumps({"type": "Lookup", "name": name}).encode())
        assert wait_for(lambda: daemon.log().count(WAITS) > waiting)


# (batches of hanging look-ups, what the NSS module answers for dave meanwhile)
SATURATIONS = {
    "a thread comes free within the wait": (1, DAVE),
    "no thread comes free within the wait": (2, "UNAVAIL ENOENT untouched"),
}


@pytest.mark.concurrency
@pytest.mark.parametrize("saturation", list(SATURATIONS))
def test_while_the_link_is_up_a_new_user_gets_the_backends_uid_or_try_again(linked, sim, saturation):
    """With every look-up thread taken by look-ups hanging at the backend, a look-up of dave
    (not cached) waits for a thread for HTTP_TIMEOUT_SECONDS (2 s here): it is answered with the
    backend's uid when one comes free in time, and else fails "look-ups busy", which the NSS
    module turns into "unavailable" (try again later). Either way, once the backend answers,
    dave has the backend's uid: no look-up ever gives dave another uid. A waiting look-up whose
    client has gone is dropped when its turn comes, unasked."""
    batches, meanwhile = SATURATIONS[saturation]
    sim.fault("backend", "GET", CAROL, action="hang", times=None)
    hanging = []
    try:
        hanging = saturate(sim, batches, linked)
        leaving_lookup(linked, "erin")
        answers = probe("pwnam,dave@quorvex,4096")
    finally:
        for request_ in hanging:
            request_.stop()
        sim.clear_faults()
    answers += probe("pwnam,dave@quorvex,4096")
    assert answers == [meanwhile, DAVE]
    assert request({"type": "Lookup", "name": "dave"})["status"]["uid"]["id"] == 50104
    log = linked.log()
    assert (BUSY in log) == (meanwhile != DAVE)
    # Erin's turn came only where a thread came free; the backend was never asked either way.
    assert ("dropped a waiting look-up of uid 0: its client has gone" in log) == (meanwhile == DAVE)
    assert backend_asked(sim, "erin") == 0
    assert all(r.reply is not None for r in hanging)
    assert linked.alive()


@pytest.mark.concurrency
def test_while_the_link_is_down_a_full_lane_answers_at_once_without_the_backend(linked, sim):
    """The backend refuses the websocket link but takes look-ups, which hang: with every look-up
    thread taken, a look-up of a user not cached is answered at once with a uid made up for the
    name, as while the backend cannot be reached."""
    sim.refuse_upgrades(times=None)
    sim.close_links(mode="drop")
    assert wait_for(lambda: "(onRead) ec == " in linked.log())
    sim.fault("backend", "GET", CAROL, action="hang", times=None)
    hanging = [RootLookup("carol") for _ in range(LANE_THREADS)]
    try:
        assert wait_for(lambda: backend_asked(sim, "carol") >= LANE_THREADS)
        elapsed, reply = timed_lookup("dave")
        assert reply["status"]["userId"] == "dave@quorvex" and reply["status"]["uid"]["id"] != 50104
        assert elapsed < PROMPT, f"a look-up with the lane full took {elapsed:.2f} s"
        assert "every look-up thread is busy: answered without the backend" in linked.log()
    finally:
        sim.clear_faults()
        for request_ in hanging:
            request_.stop()
    assert linked.alive()


@pytest.mark.concurrency
def test_a_sign_in_repeated_when_the_link_comes_back_holds_up_no_lookup(linked, sim):
    """An offline sign-in is pending when the link comes back while the identity server takes
    8 s: the repeated sign-in waits for it, cached look-ups do not."""
    user_id = request({"type": "Lookup", "name": "alice"})["status"]["userId"]
    assert request({"type": "Login", "username": "alice", "password": "alice-pass"}) == {"status": True}
    assert wait_for(lambda: "offline verifier stored for alice\n" in linked.log())
    lost, up = linked.log().count("(onRead) ec == "), linked.log().count("onConnected called")
    sim.stop("backend")
    assert wait_for(lambda: linked.log().count("(onRead) ec == ") > lost)
    assert request({"type": "Login", "username": "alice", "password": "alice-pass"}) == {"status": True}
    sim.fault("identity", "POST", sim.token_path, action="delay", delay=8)
    grants = len(sim.records("identity"))
    sim.start("backend")
    assert wait_for(lambda: linked.log().count("onConnected called") > up, timeout=45)
    assert wait_for(lambda: len(sim.records("identity")) > grants)
    assert_lookups_prompt(user_id)
    # The repeated sign-in goes on to the backend once the identity server answers.
    assert wait_for(lambda: linked.log().count("zeb-agent is logged-in with username: alice") >= 2,
                    timeout=30)
    assert linked.alive()
