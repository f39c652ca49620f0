"""The daemon's two listeners, 127.0.0.1:8549 and /run/zeb-agent/socket: one request server
behind both, the socket's folder and file as the daemon makes them, the listeners handed over by
a service manager (and kept across a restart), and what the clients trust: the NSS module and
zebctl take the socket only when its folder and file are root's alone and root holds its other
end, and go to the port only when there is no socket to take."""
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import AGENT, BUILD_DIR, ZEBCTL
from zeb import PORT, SOCKET_PATH, Client, read_raw, request, wait_for

FOLDER = SOCKET_PATH.parent
# Where a test moves the folder to put a link in its place.
REAL_FOLDER = Path("/run/zeb-agent-real")
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
NO_TYPE_REPLY = b'{"status":false,"status_description":"ERROR : does not contain \\"type\\" in the msg"}'
MALFORMED = {"status": False, "status_description": "malformed request"}
DENIED = {"status": False, "status_description": "permission denied"}
ROOT_ONLY = ["Join", "Disjoin", "Update", "Install", "Timer", "ConnectWebsocket", "OpenSession", "Logout",
             "Status"]
# Generous: the figures themselves belong to the benchmark.
PROMPT = 1.0

ROADS = {"port": {}, "socket": {"path": SOCKET_PATH}}


@pytest.fixture(autouse=True)
def no_socket_folder():
    """Each test starts and ends without the socket's folder (the sandbox's /run is its own)."""
    def remove():
        if FOLDER.is_symlink():
            FOLDER.unlink()
        for folder in (FOLDER, REAL_FOLDER):
            shutil.rmtree(folder, ignore_errors=True)

    remove()
    yield
    remove()


# A client of either road, run as another user: sends each argument as one request and prints
# the replies as a JSON list.
CALLER = r"""
import json, socket, sys
road, *requests = sys.argv[1:]
if road == "socket":
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(10)
    sock.connect("%s")
else:
    sock = socket.create_connection(("127.0.0.1", %d), timeout=10)
replies = []
for text in requests:
    sock.sendall(text.encode())
    replies.append(json.loads(sock.recv(65536)))
print(json.dumps(replies))
""" % (SOCKET_PATH, PORT)


def replies_as_nobody(road, requests):
    out = subprocess.run([*AS_NOBODY, sys.executable, "-c", CALLER, road, *map(json.dumps, requests)],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return json.loads(out)


# ---- one table of transport cases, run against both listeners ----

def right_answers(daemon, road):
    """Exact replies, in order, on one connection; the other listener serves at the same time."""
    with Client(**ROADS[road]) as client, Client(**ROADS["socket" if road == "port" else "port"]) as other:
        assert client.send_raw(b"{}") == NO_TYPE_REPLY
        assert other.send_raw(b"{}") == NO_TYPE_REPLY
        assert client.send_raw(b"{") == json.dumps(MALFORMED, separators=(",", ":")).encode()
        assert client.send({"type": "Status"})["status"] is True


def root_only_types_from_another_user(daemon, road):
    replies = replies_as_nobody(road, [{"type": t} for t in ROOT_ONLY] + [{"type": "Lookup", "uid": "40000"}])
    assert replies[:-1] == [DENIED] * len(ROOT_ONLY)
    assert replies[-1] != DENIED
    assert wait_for(lambda: '<warning> (answerRequest) refused "Join" from uid 65534' in daemon.log())


def oversized_request(daemon, road):
    """More than 4096 bytes in one piece: two receives, each answered as a malformed request, and
    the connection goes on."""
    with Client(**ROADS[road]) as client:
        client.sock.sendall(b'{"type":"Lookup","name":"' + b"x" * 6000 + b'"}')
        assert json.loads(read_raw(client.sock)) == MALFORMED
        assert json.loads(read_raw(client.sock)) == MALFORMED
        assert client.send_raw(b"{}") == NO_TYPE_REPLY


# Requests without end, each filling one receive, and no reply ever read: once the daemon's
# replies back up, its write waits, and is given up after the reply deadline.
FLOODER = r"""
import json, socket, sys, time
road = sys.argv[1]
if road == "socket":
    sock = socket.socket(socket.AF_UNIX)
    sock.connect("%s")
else:
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", %d))
sock.setblocking(False)
message = json.dumps({"type": "Lookup", "uid": "40000"}).encode().ljust(4096)
# Under a sanitizer the daemon answers slowly, and filling its buffers with replies takes long.
deadline = time.monotonic() + 180
blocked_since = None
while time.monotonic() < deadline:
    try:
        sock.send(message)
        blocked_since = None
    except BlockingIOError:
        blocked_since = blocked_since or time.monotonic()
        # Blocked this long, the daemon has stopped reading because its reply cannot be written,
        # not because it is slow (as under a sanitizer): its reply deadline is 10 s.
        if blocked_since and time.monotonic() - blocked_since > 3:
            break
        time.sleep(0.01)
    except OSError:
        break
print("backed up", flush=True)
sys.stdin.read()
""" % (SOCKET_PATH, PORT)


def non_reading_client(daemon, road):
    flooder = subprocess.Popen([*AS_NOBODY, sys.executable, "-c", FLOODER, road], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        assert flooder.stdout.readline() == "backed up\n"
        # Its replies wait to be taken; everyone else is served at once, on either road.
        for other in ROADS.values():
            started = time.monotonic()
            with Client(**other) as client:
                assert client.send_raw(b"{}") == NO_TYPE_REPLY
            assert time.monotonic() - started < PROMPT
        assert wait_for(lambda: "the client did not take its reply" in daemon.log(), timeout=30)
    finally:
        flooder.kill()
        flooder.wait()
    assert request(b"{}")["status"] is False


TRANSPORT_CASES = [right_answers, root_only_types_from_another_user, oversized_request, non_reading_client]


@pytest.mark.concurrency
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", TRANSPORT_CASES, ids=lambda case: case.__name__)
def test_transport(daemon, road, case):
    case(daemon, road)
    assert daemon.alive()


@pytest.mark.concurrency
@pytest.mark.parametrize("road", ROADS)
def test_a_requests_lines_are_in_the_log_when_its_reply_arrives(daemon, road):
    """The request server's thread holds its lines, but never past a reply: each request's line is
    in the file by the time its reply is read, on a kept connection and on fresh ones alike; the
    lines that follow a reply (the next read, a connection's end) come shortly after."""
    with Client(**ROADS[road]) as kept:
        for number in range(20):
            for client in (kept, Client(**ROADS[road])):
                marker = f"Marker{road}{number}{'kept' if client is kept else 'fresh'}"
                assert client.send({"type": marker})["status"] is False
                assert f'received msg[type]: "{marker}"' in daemon.log()
                if client is not kept:
                    client.close()
    closed = daemon.log().count("BoostService Session closed without error.")
    assert wait_for(lambda: daemon.log().count("BoostService Session closed without error.") >= 21, timeout=5), closed


# ---- the socket as the daemon makes it ----

def mode_and_owner(path):
    info = os.lstat(path)
    return stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid


def test_daemon_makes_its_folder_and_an_open_socket(daemon):
    assert mode_and_owner(FOLDER) == (0o755, 0, 0)
    assert stat.S_ISSOCK(os.lstat(SOCKET_PATH).st_mode)
    assert mode_and_owner(SOCKET_PATH) == (0o666, 0, 0)


def stale_socket():
    """A socket file of root's that nobody listens on, as a killed daemon leaves it."""
    FOLDER.mkdir(mode=0o755)
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(SOCKET_PATH))


def test_stale_socket_file_is_replaced(daemon_factory):
    stale_socket()
    stale_inode = os.lstat(SOCKET_PATH).st_ino
    daemon_factory().start()
    assert os.lstat(SOCKET_PATH).st_ino != stale_inode
    with Client(path=SOCKET_PATH) as client:
        assert client.send_raw(b"{}") == NO_TYPE_REPLY


def folder_writable_by_others():
    FOLDER.mkdir()
    FOLDER.chmod(0o777)


def not_a_socket():
    FOLDER.mkdir(mode=0o755)
    SOCKET_PATH.write_text("")


@pytest.mark.parametrize("place, message", [
    (folder_writable_by_others, "cannot listen on /run/zeb-agent/socket: /run/zeb-agent is writable by others than root"),
    (not_a_socket, "cannot listen on /run/zeb-agent/socket: it is not a socket"),
], ids=["folder-writable-by-others", "not-a-socket"])
def test_daemon_will_not_listen_where_no_client_would_trust_it(daemon_factory, place, message):
    place()
    daemon = daemon_factory().start(wait=False)
    assert daemon.process.wait(timeout=20) == 1
    assert message in daemon.stderr()


# ---- listeners handed over by a service manager ----

def test_socket_activation_with_both_listeners(daemon_factory):
    """systemd-socket-activate hands over both sockets, the Unix one first: the daemon knows each
    by what it is, binds neither itself and leaves the socket file as it was made."""
    FOLDER.mkdir(mode=0o755)
    daemon = daemon_factory()
    daemon.start(prefix=["systemd-socket-activate", "-l", str(SOCKET_PATH), "-l", f"127.0.0.1:{PORT}",
                         "-E", "PATH", "-E", "ZEB_STUB_LOG"])
    made = os.lstat(SOCKET_PATH).st_ino
    with Client(path=SOCKET_PATH) as client:
        assert client.send_raw(b"{}") == NO_TYPE_REPLY
    assert request(b"{}")["status"] is False
    assert os.lstat(SOCKET_PATH).st_ino == made
    assert Path(f"/proc/{daemon.process.pid}/exe").resolve() == AGENT.resolve()
    assert not {"LISTEN_FDS", "LISTEN_PID"} & set(daemon.command_environment("pam-auth-update"))


def listening(family, address):
    sock = socket.socket(family)
    if family == socket.AF_INET:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    sock.listen(64)
    return sock


HAND_OVER = r"""
import fcntl, os, sys
first, second = (fcntl.fcntl(int(fd), fcntl.F_DUPFD, 10) for fd in sys.argv[1:3])
os.dup2(first, 3)
os.dup2(second, 4)
os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS="2")
os.execv(sys.argv[3], sys.argv[3:])
"""


def test_a_restart_keeps_both_listeners_and_answers_who_waited(daemon_factory):
    """Like the socket unit: the listeners outlive the daemon, a client that connects while it is
    down waits in the queue, and the next daemon answers it."""
    FOLDER.mkdir(mode=0o755)
    held = [listening(socket.AF_INET, ("127.0.0.1", PORT)), listening(socket.AF_UNIX, str(SOCKET_PATH))]
    os.chmod(SOCKET_PATH, 0o666)
    # Puts the descriptors at 3 and 4 and names its own pid, which the daemon it becomes keeps.
    launcher = [sys.executable, "-c", HAND_OVER, *(str(s.fileno()) for s in held)]
    try:
        first = daemon_factory()
        first.start(prefix=launcher, pass_fds=[s.fileno() for s in held])
        with Client(path=SOCKET_PATH) as client:
            assert client.send_raw(b"{}") == NO_TYPE_REPLY
        first.stop()
        waiting = [Client(**road) for road in ROADS.values()]
        for client in waiting:
            client.sock.sendall(b"{}")
        second = daemon_factory()
        second.start(prefix=launcher, pass_fds=[s.fileno() for s in held], wait=False)
        for client in waiting:
            assert read_raw(client.sock, timeout=30) == NO_TYPE_REPLY
            client.close()
        assert second.alive()
    finally:
        for sock in held:
            sock.close()


# ---- what the clients trust ----

MODULE = BUILD_DIR / "libnss_zeb.so.2"
PROBE = BUILD_DIR / "tests" / "nss_probe"
# The domain group's gid asked of a daemon that is not joined: NOTFOUND once a daemon answered,
# UNAVAIL when no daemon was reached.
ASK = "grgid,40000,1024"
ANSWERED = "NOTFOUND ENOENT untouched"
UNAVAILABLE = "UNAVAIL ENOENT untouched"


def nss_outcome():
    result = subprocess.run([str(PROBE), str(MODULE), ASK], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, LD_LIBRARY_PATH=str(BUILD_DIR)))
    assert result.returncode == 0, result.stderr
    return result.stdout.strip().split(": ", 1)[1]


def test_the_nss_modules_kept_connection_outlives_a_restart_of_the_daemon(daemon_factory):
    """A root process keeps its connection between look-ups; once the daemon behind it has been
    restarted, the next look-up is made again on a new connection and answered, not UNAVAIL."""
    first = daemon_factory().start()
    process = subprocess.Popen([str(PROBE), str(MODULE), ASK, "pause", "grgid,40001,1024"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, LD_LIBRARY_PATH=str(BUILD_DIR)))
    try:
        assert process.stdout.readline() == f"{ASK}: {ANSWERED}\n"
        first.stop()
        second = daemon_factory().start()
        out, _ = process.communicate("go\n", timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert out.splitlines() == ["pause: go", f"grgid,40001,1024: {ANSWERED}"]
    assert "zeb-agent is looking up username or uid" in second.log()


# Listens at the socket's path as uid 65534 in a file of root's: the file is made by root, and
# the listener's credentials (what a client learns of its peer) are taken at listen().
IMPOSTOR = r"""
import os, socket, sys
sock = socket.socket(socket.AF_UNIX)
sock.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
os.setgid(65534)
os.setuid(65534)
sock.listen(8)
sock.settimeout(0.5)
print("listening", flush=True)
connections = received = 0
while True:
    try:
        conn, _ = sock.accept()
    except socket.timeout:
        print(connections, received, flush=True)
        continue
    connections += 1
    conn.settimeout(2)
    try:
        while chunk := conn.recv(4096):
            received += len(chunk)
    except OSError:
        pass
    conn.close()
"""


class Impostor:
    def __init__(self):
        SOCKET_PATH.unlink()
        self.process = subprocess.Popen([sys.executable, "-c", IMPOSTOR, str(SOCKET_PATH)],
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "listening\n"

    def received(self, connections):
        """The bytes received once `connections` connections have come and gone."""
        while True:
            seen, received = map(int, self.process.stdout.readline().split())
            if seen >= connections:
                return received

    def stop(self):
        self.process.kill()
        self.process.wait()


def no_socket():
    SOCKET_PATH.unlink()


def left_behind():
    SOCKET_PATH.unlink()
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(SOCKET_PATH))


def socket_of_another_user():
    os.chown(SOCKET_PATH, NOBODY, NOBODY)


def folder_of_another_user():
    os.chown(FOLDER, NOBODY, NOBODY)


def folder_writable_by_all():
    FOLDER.chmod(0o1777)


def folder_writable_by_its_group():
    FOLDER.chmod(0o775)


def folder_is_a_link():
    FOLDER.rename(REAL_FOLDER)
    FOLDER.symlink_to(REAL_FOLDER)


NOT_TRUSTED = "zebctl: /run/zeb-agent/socket is not trusted as the zeb-agent daemon's socket\n"


@pytest.mark.parametrize("place, nss, zebctl_error, refusal", [
    (no_socket, ANSWERED, "", None),
    (left_behind, ANSWERED, "", None),
    (socket_of_another_user, UNAVAILABLE, NOT_TRUSTED, "/run/zeb-agent/socket belongs to uid 65534, not root"),
    (folder_of_another_user, UNAVAILABLE, NOT_TRUSTED, "/run/zeb-agent belongs to uid 65534, not root"),
    (folder_writable_by_all, UNAVAILABLE, NOT_TRUSTED, "/run/zeb-agent is writable by others than root"),
    (folder_writable_by_its_group, UNAVAILABLE, NOT_TRUSTED, "/run/zeb-agent is writable by others than root"),
    (folder_is_a_link, UNAVAILABLE, NOT_TRUSTED, "/run/zeb-agent is not a directory"),
    (Impostor, UNAVAILABLE, NOT_TRUSTED, "/run/zeb-agent/socket is held by uid 65534, not root"),
], ids=lambda value: value.__name__ if callable(value) else "")
def test_clients_take_the_port_only_when_there_is_no_socket(daemon, place, nss, zebctl_error, refusal):
    """The daemon listens on the port throughout: a client that goes there finds it. A socket that
    is there but cannot be trusted is refused, with no other road tried."""
    changed = place()
    try:
        assert nss_outcome() == nss
        result = subprocess.run([str(ZEBCTL), "status", "--json"], capture_output=True, text=True, timeout=60)
        if refusal is None:
            assert (result.returncode, result.stderr) == (0, "")
        else:
            assert (result.returncode, result.stderr) == (3, zebctl_error)
            assert result.stdout == f"boost client connect error : {refusal}\n"
        if isinstance(changed, Impostor):
            assert changed.received(connections=2) == 0
    finally:
        if isinstance(changed, Impostor):
            changed.stop()
