"""libzeb_pam, the PAM service module, loaded by libpam into pamtester (and into a small libpam
client for what pamtester cannot do): the requests it sends, the PAM results it returns and the
syslog records it writes, against a stand-in daemon, no daemon at all and the real daemon.

The service "zeb_pam" is written into the sandbox's /etc/pam.d naming the built module by path;
local accounts are added to the sandbox's /etc/passwd; syslog is read from a datagram socket
bound at /dev/log on a private layer over /dev.
"""
import json
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

import pytest

from conftest import BUILD_DIR, link_down
from zeb import compact, run_pamtester

MODULE = BUILD_DIR / "libzeb_pam.so"
SERVICE = "zeb_pam"
ENTRY_POINTS = ["pam_sm_authenticate", "pam_sm_close_session", "pam_sm_open_session", "pam_sm_setcred"]
PASSWORD = "Corr3ct-Horse-Battery"

# syslog severities and the facility pam_syslog writes under.
CRIT, LOG_ERR, DEBUG = 2, 3, 7
AUTHPRIV = 10

# What pamtester prints for each PAM result.
AUTHENTICATED = "successfully authenticated"
OPENED = "successfully opened a session"
CLOSED = "session has successfully been closed."
SERVICE_ERR = "Error in service module"
SYSTEM_ERR = "System error"
AUTH_ERR = "Authentication failure"
MAXTRIES = "Have exhausted maximum number of retries for service"

# Local accounts added for the tests, by name: uid. (The edges of the domain range are the unit
# tests' table; here one account on each side of it.)
ACCOUNTS = {
    "zeb-local": 1000,
    "zeb-domain": 55000,
}
UNKNOWN = "zeb-nobody-here"


def login_request(user, password):
    return compact({"type": "Login", "username": user, "password": password})


def obtained(user):
    return (DEBUG, f"username [{user}] obtained")


def eaten(reason):
    return (CRIT, '{"eaten":true,"reason":"%s","type":"pam_authenticate"}' % reason)


# ------------------------------------------------------------------------------------------------
# Fixtures: the PAM service, local accounts, syslog, a stand-in daemon.


@pytest.fixture(scope="module", autouse=True)
def pam_service():
    path = Path("/etc/pam.d") / SERVICE
    path.write_text(
        f"auth     required  {MODULE}\n"
        f"account  required  pam_permit.so\n"
        f"session  required  {MODULE}\n"
    )
    yield path
    path.unlink()


@pytest.fixture(scope="module", autouse=True)
def local_accounts():
    passwd = Path("/etc/passwd")
    original = passwd.read_text()
    added = "".join(f"{name}:x:{uid}:{uid}::/nonexistent:/usr/sbin/nologin\n" for name, uid in ACCOUNTS.items())
    passwd.write_text(original + added)
    yield
    passwd.write_text(original)


def add_account(name, uid, gid=40000):
    with open("/etc/passwd", "a") as passwd:
        passwd.write(f"{name}:x:{uid}:{gid}::/home/{name}:/bin/sh\n")


class Syslog:
    """Reads the datagrams sent to /dev/log. take() returns the module's records written since the
    last take(): it sends a marker of its own through /dev/log and collects until the marker, so
    nothing sent before is missed and no time limit decides what counts."""

    RECORD = re.compile(r"<(\d+)>.*? libzeb_pam\(" + SERVICE + r":(\w+)\): (.*)\Z", re.S)

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.1)
        self.received = queue.Queue()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.stopped.is_set():
            try:
                self.received.put(self.sock.recv(65536))
            except socket.timeout:
                continue

    def take(self):
        marker = f"zeb-test-marker {uuid.uuid4()}".encode()
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.sendto(marker, self.path)
        records = []
        while True:
            data = self.received.get(timeout=60)
            if data == marker:
                return records
            match = self.RECORD.match(data.decode(errors="replace"))
            if match:
                priority = int(match.group(1))
                records.append((priority >> 3, match.group(2), priority & 7, match.group(3)))

    def take_lines(self, phase):
        """The records of take() as (severity, text), after checking facility and phase."""
        records = self.take()
        assert all(facility == AUTHPRIV for facility, _, _, _ in records), records
        assert all(kind == phase for _, kind, _, _ in records), records
        return [(severity, text) for _, _, severity, text in records]

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.sock.close()


@pytest.fixture(scope="module")
def syslog():
    """A private writable layer over /dev for this sandbox, with a socket of ours at /dev/log."""
    layers = Path(tempfile.mkdtemp(prefix="zeb-pam-dev."))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "zeb-pam-dev", str(layers)], check=True)
    (layers / "upper").mkdir()
    (layers / "work").mkdir()
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/dev,upperdir={layers}/upper,workdir={layers}/work", "/dev"], check=True)
    log = None
    try:
        Path("/dev/log").unlink(missing_ok=True)
        log = Syslog("/dev/log")
        yield log
    finally:
        if log:
            log.close()
        subprocess.run(["umount", "-l", "/dev"], check=True)
        subprocess.run(["umount", "-l", str(layers)], check=True)
        layers.rmdir()


@pytest.fixture(autouse=True)
def fresh_syslog(syslog):
    """Each test reads only its own records."""
    syslog.take()


@pytest.fixture
def stand_in(stand_in_factory):
    """stand_in(Type=reply, ...): a stand-in daemon answering each request type with its reply
    (None: closing without one), any other with {"status":true}."""
    def start(**replies):
        return stand_in_factory(lambda request: replies.get(json.loads(request).get("type"),
                                                            b'{"status":true}'))

    return start


def pamtester(user, *operations, password=PASSWORD):
    return run_pamtester(SERVICE, user, password, *operations)


# Calls one libpam function on the service with a conversation that answers nothing, so that
# neither a user name nor a password can be obtained through it; prints the PAM result.
LIBPAM_CLIENT = r"""
import ctypes, sys
service, user, operation, flags = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
libpam = ctypes.CDLL("libpam.so.0")
CONV = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
class Conv(ctypes.Structure):
    _fields_ = [("conv", CONV), ("appdata_ptr", ctypes.c_void_p)]
PAM_CONV_ERR = 19
conv = Conv(CONV(lambda count, messages, responses, data: PAM_CONV_ERR), None)
handle = ctypes.c_void_p()
started = libpam.pam_start(service.encode(), user.encode() if user else None, ctypes.byref(conv),
                           ctypes.byref(handle))
assert started == 0, started
result = getattr(libpam, "pam_" + operation)(handle, flags)
libpam.pam_end(handle, result)
print(result)
"""

PAM_SUCCESS, PAM_SYSTEM_ERR, PAM_SERVICE_ERR, PAM_AUTHTOK_ERR = 0, 4, 3, 20
PAM_SILENT, PAM_ESTABLISH_CRED, PAM_DELETE_CRED, PAM_REINITIALIZE_CRED, PAM_REFRESH_CRED = (
    0x8000, 0x2, 0x4, 0x8, 0x10)


def libpam_call(user, operation, flags=0):
    result = subprocess.run([sys.executable, "-c", LIBPAM_CLIENT, SERVICE, user or "", operation, str(flags)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return int(result.stdout.split()[-1])


# ------------------------------------------------------------------------------------------------
# The built module.


def test_module_loads_and_exports_only_its_entry_points():
    assert MODULE.name == "libzeb_pam.so" and MODULE.is_file()
    loaded = subprocess.run(
        [sys.executable, "-c", "import ctypes, os, sys; ctypes.CDLL(sys.argv[1], mode=os.RTLD_NOW)", str(MODULE)],
        capture_output=True, text=True, timeout=60)
    assert loaded.returncode == 0, loaded.stderr
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(MODULE)], capture_output=True, text=True,
                             check=True).stdout
    assert sorted(line.split()[-1] for line in symbols.splitlines() if line.strip()) == ENTRY_POINTS


def test_module_needs_only_libpam_and_the_run_time_libraries():
    result = subprocess.run(["readelf", "-d", str(MODULE)], capture_output=True, text=True, check=True)
    needed = {line.rsplit("[", 1)[1].rstrip("]") for line in result.stdout.splitlines() if "(NEEDED)" in line}
    assert "libpam.so.0" in needed
    assert needed <= {"libpam.so.0", "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                      "ld-linux-x86-64.so.2"}


# ------------------------------------------------------------------------------------------------
# Authentication against a stand-in daemon: one row per PAM result, and a reply that never comes.
# (Every reply the module tells apart is the unit tests' table; these rows show that the results
# and the lines reach pamtester and syslog.)

IDENTITY_ERROR = '{"error":"invalid_grant","error_description":"Invalid user credentials"}'


@pytest.mark.parametrize(
    "reply, succeeded, message, tail",
    [
        (b'{"status":true}', True, AUTHENTICATED, [(DEBUG, "login request returned TRUE for [alice]")]),
        (compact({"status": False, "status_description": IDENTITY_ERROR}), False, AUTH_ERR,
         [(CRIT, "login request returned FALSE for [alice]")]),
        (b'{"status":false,"status_description":"networkDisconnected"}', False, SERVICE_ERR,
         [(CRIT, "login request returned FALSE for [alice]"), eaten("networkDisconnected")]),
        (b'{"status":false,"status_description":"exceedMaxLoginCount"}', False, MAXTRIES,
         [(CRIT, "login request returned FALSE for [alice]"), eaten("exceedMaxLoginCount")]),
        (None, False, SERVICE_ERR, [(CRIT, "login request failed for [alice] : reply: End of file")]),
    ],
    ids=["signed-in", "identity-error", "network-disconnected", "max-login-count", "closed-without-reply"],
)
def test_authentication_maps_the_daemon_reply(stand_in, syslog, reply, succeeded, message, tail):
    daemon = stand_in(Login=reply)
    assert pamtester("alice", "authenticate") == (succeeded, message)
    assert daemon.requests == [login_request("alice", PASSWORD)]
    lines = syslog.take_lines("auth")
    assert lines == [obtained("alice"), *tail]
    assert not any(PASSWORD in text for _, text in lines)


def test_authentication_is_not_delayed_by_a_full_listener_on_ipv6_loopback(stand_in, full_ipv6_listener):
    daemon = stand_in(Login=b'{"status":true}')
    started = time.monotonic()
    assert pamtester("alice", "authenticate") == (True, AUTHENTICATED)
    assert time.monotonic() - started < 5
    assert daemon.requests == [login_request("alice", PASSWORD)]


def test_authentication_without_a_daemon_is_a_service_error(syslog):
    assert pamtester("alice", "authenticate") == (False, SERVICE_ERR)
    assert syslog.take_lines("auth") == [obtained("alice"), (CRIT, "booct client connect failed for [alice]")]


def test_password_travels_exactly_as_typed(stand_in):
    password = 'p@ss "wörd" \\ with {braces}'
    daemon = stand_in()
    assert pamtester("bob@quorvex", "authenticate", password=password) == (True, AUTHENTICATED)
    assert daemon.requests == [login_request("bob@quorvex", password)]


@pytest.mark.parametrize(
    "user, expected, lines",
    [
        (None, PAM_SYSTEM_ERR, [(DEBUG, "pam_get_user failed")]),
        ("alice", PAM_AUTHTOK_ERR, [obtained("alice"), (CRIT, "pam_get_authtok failed for [alice]")]),
    ],
    ids=["no-user-name", "no-password"],
)
def test_authentication_without_user_or_password_asks_no_daemon(stand_in, syslog, user, expected, lines):
    daemon = stand_in()
    assert libpam_call(user, "authenticate") == expected
    assert daemon.requests == []
    # libpam reports the failed conversation itself, at LOG_ERR, which the module never uses.
    assert [line for line in syslog.take_lines("auth") if line[0] != LOG_ERR] == lines


@pytest.mark.parametrize("flags", [0, PAM_ESTABLISH_CRED, PAM_DELETE_CRED, PAM_REINITIALIZE_CRED,
                                   PAM_REFRESH_CRED, PAM_SILENT | PAM_ESTABLISH_CRED])
def test_setcred_always_succeeds(stand_in, syslog, flags):
    daemon = stand_in()
    assert libpam_call("alice", "setcred", flags) == PAM_SUCCESS
    assert daemon.requests == []
    assert syslog.take_lines("setcred") == [(DEBUG, "pam_sm_setcred called")]


# ------------------------------------------------------------------------------------------------
# Sessions: only accounts with uids from 50000 to 60000 reach the daemon. The uid comes from the
# name service, through the sandbox's /etc/passwd.


def session_lines(phase, user, *tail):
    entry = "pam_sm_open_session" if phase == "open" else "pam_sm_close_session"
    return [(DEBUG, f"{entry} called"), (DEBUG, f"{phase} session : username [{user}] obtained"), *tail]


@pytest.mark.parametrize(
    "user, domain",
    [("root", False), ("zeb-local", False), ("zeb-domain", True), (UNKNOWN, False)],
)
def test_sessions_reach_the_daemon_only_for_domain_uids(stand_in, syslog, user, domain):
    daemon = stand_in()
    assert pamtester(user, "open_session") == (True, OPENED)
    assert syslog.take_lines("session") == session_lines(
        "open", user, *([(DEBUG, "pam_sm_open_session returned SUCCESS")] if domain else []))
    assert pamtester(user, "close_session") == (True, CLOSED)
    assert syslog.take_lines("session") == session_lines(
        "close", user, *([(DEBUG, "pam_sm_close_session returned SUCCESS")] if domain else []))
    assert daemon.requests == ([b'{"type":"OpenSession"}', b'{"type":"Logout"}'] if domain else [])


@pytest.mark.parametrize("user", ["root", "zeb-local", UNKNOWN])
def test_sessions_of_local_accounts_need_no_daemon(syslog, user):
    assert pamtester(user, "open_session", "close_session") == (True, CLOSED)
    assert syslog.take_lines("session") == session_lines("open", user) + session_lines("close", user)


def test_sessions_of_domain_accounts_without_a_daemon(syslog):
    assert pamtester("zeb-domain", "open_session") == (False, SYSTEM_ERR)
    assert syslog.take_lines("session") == session_lines(
        "open", "zeb-domain", (CRIT, "boost client connect returned FALSE"))
    assert pamtester("zeb-domain", "close_session") == (True, CLOSED)
    assert syslog.take_lines("session") == session_lines(
        "close", "zeb-domain", (CRIT, "boost client connect returned false"))


@pytest.mark.parametrize(
    "reply, succeeded, message, tail",
    [
        (b'{"status":false}', False, SERVICE_ERR, [(CRIT, "OpenSession service returned FALSE")]),
        (b'{"result":true}', False, SYSTEM_ERR, [(CRIT, "OpenSession service returned a malformed reply")]),
        (None, False, SYSTEM_ERR, [(CRIT, "OpenSession request failed : reply: End of file")]),
    ],
    ids=["refused", "no-status", "closed-without-reply"],
)
def test_session_opening_refused_by_the_daemon(stand_in, syslog, reply, succeeded, message, tail):
    daemon = stand_in(OpenSession=reply)
    assert pamtester("zeb-domain", "open_session") == (succeeded, message)
    assert daemon.types() == ["OpenSession"]
    assert syslog.take_lines("session") == session_lines("open", "zeb-domain", *tail)


@pytest.mark.parametrize(
    "reply, tail",
    [
        (b'{"status":false,"status_description":"no user signed in"}', [(CRIT, "logout request returned FALSE")]),
        (None, [(CRIT, "logout request failed : reply: End of file")]),
    ],
    ids=["refused", "closed-without-reply"],
)
def test_session_closing_never_fails(stand_in, syslog, reply, tail):
    daemon = stand_in(Logout=reply)
    assert pamtester("zeb-domain", "close_session") == (True, CLOSED)
    assert daemon.types() == ["Logout"]
    assert syslog.take_lines("session") == session_lines("close", "zeb-domain", *tail)


def test_session_opening_without_a_user_name_fails(stand_in, syslog):
    daemon = stand_in()
    assert libpam_call(None, "open_session") == PAM_SYSTEM_ERR
    assert libpam_call(None, "close_session") == PAM_SUCCESS
    assert daemon.requests == []
    assert syslog.take_lines("session") == [
        (DEBUG, "pam_sm_open_session called"), (CRIT, "pam_get_user failed"),
        (DEBUG, "pam_sm_close_session called"), (DEBUG, "pam_get_user failed")]


# ------------------------------------------------------------------------------------------------
# Against the real daemon, joined to the simulated domain, whose identity users include alice
# (active), bob (active) and carol (temporarily disabled).


@pytest.fixture
def alice_account():
    """alice as the name service shows a domain account: uid 50101, the domain group."""
    passwd = Path("/etc/passwd")
    original = passwd.read_text()
    add_account("alice", 50101)
    yield
    passwd.write_text(original)


@pytest.mark.parametrize(
    "user, password, signed_in_before, offline, message, tail",
    [
        ("alice", "alice-pass", False, False, AUTHENTICATED, [(DEBUG, "login request returned TRUE for [alice]")]),
        ("alice", "not-alice-pass", False, False, AUTH_ERR, [(CRIT, "login request returned FALSE for [alice]")]),
        ("carol", "carol-pass", False, False, MAXTRIES,
         [(CRIT, "login request returned FALSE for [carol]"), eaten("exceedMaxLoginCount")]),
        ("bob", "bob-pass", False, True, SERVICE_ERR,
         [(CRIT, "login request returned FALSE for [bob]"), eaten("networkDisconnected")]),
        ("alice", "alice-pass", True, True, AUTHENTICATED, [(DEBUG, "login request returned TRUE for [alice]")]),
        ("alice", "not-alice-pass", True, True, SERVICE_ERR,
         [(CRIT, "login request returned FALSE for [alice]"), eaten("networkDisconnected")]),
    ],
    ids=["right-password", "wrong-password", "temporarily-disabled", "offline-never-signed-in",
         "offline-signed-in-before", "offline-wrong-password"],
)
def test_sign_in_through_the_daemon(linked, sim, syslog, user, password, signed_in_before, offline, message, tail):
    if signed_in_before:
        assert pamtester(user, "authenticate", password="alice-pass") == (True, AUTHENTICATED)
    if offline:
        link_down(sim, linked)
    syslog.take()
    assert pamtester(user, "authenticate", password=password) == (message == AUTHENTICATED, message)
    lines = syslog.take_lines("auth")
    assert lines == [obtained(user), *tail]
    assert not any(password in text for _, text in lines)
    assert password not in linked.log()


def test_domain_session_through_the_daemon(linked, sim, syslog, alice_account):
    assert pamtester("alice", "authenticate", "open_session", "close_session", password="alice-pass") == (
        True, CLOSED)
    assert "usermod -aG quorvex alice" in linked.commands()
    assert "Session Opened for alice" in linked.log()
    assert [r["path"] for r in sim.records("backend") if r["path"] == "/api/v1/auth/logout"] == [
        "/api/v1/auth/logout"]
    assert syslog.take() == [
        (AUTHPRIV, "auth", DEBUG, "username [alice] obtained"),
        (AUTHPRIV, "auth", DEBUG, "login request returned TRUE for [alice]"),
        (AUTHPRIV, "session", DEBUG, "pam_sm_open_session called"),
        (AUTHPRIV, "session", DEBUG, "open session : username [alice] obtained"),
        (AUTHPRIV, "session", DEBUG, "pam_sm_open_session returned SUCCESS"),
        (AUTHPRIV, "session", DEBUG, "pam_sm_close_session called"),
        (AUTHPRIV, "session", DEBUG, "close session : username [alice] obtained"),
        (AUTHPRIV, "session", DEBUG, "pam_sm_close_session returned SUCCESS"),
    ]


def test_domain_session_with_nobody_signed_in_is_refused(linked, syslog, alice_account):
    assert pamtester("alice", "open_session") == (False, SERVICE_ERR)
    assert not any(c.startswith("usermod") for c in linked.commands())
    assert syslog.take_lines("session") == session_lines(
        "open", "alice", (CRIT, "OpenSession service returned FALSE"))


def test_stopped_daemon(linked, syslog, alice_account):
    linked.stop()
    assert pamtester("alice", "authenticate", password="alice-pass") == (False, SERVICE_ERR)
    assert pamtester("zeb-local", "open_session", "close_session") == (True, CLOSED)
    assert pamtester("alice", "open_session") == (False, SYSTEM_ERR)
    assert pamtester("alice", "close_session") == (True, CLOSED)
    assert [text for _, _, _, text in syslog.take()] == [
        "username [alice] obtained", "booct client connect failed for [alice]",
        "pam_sm_open_session called", "open session : username [zeb-local] obtained",
        "pam_sm_close_session called", "close session : username [zeb-local] obtained",
        "pam_sm_open_session called", "open session : username [alice] obtained",
        "boost client connect returned FALSE",
        "pam_sm_close_session called", "close session : username [alice] obtained",
        "boost client connect returned false",
    ]
