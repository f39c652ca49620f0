#!/usr/bin/python3
"""Captures the texts of the local request protocol as the code sends them and writes them as a
golden table, one text a line:

    KIND<TAB>NAME<TAB>TEXT

KIND is "request" (what a client or one of the daemon's parts sends) or "reply" (what the daemon
answers); NAME is unique, and the lines are sorted by it; TEXT is the compact JSON exactly as it
went on the wire.

- Requests of the NSS module (nss_probe), the PAM module (pamtester) and zebctl, recorded raw by
  stand-in daemons: once on 127.0.0.1:8549 alone, once with /run/zeb-agent/socket as well; both
  runs must record the same bytes.
- Requests the daemon's parts send to themselves: from internal_requests_probe, which prints what
  the builders the daemon uses make, and the link's Timer from the real daemon's trace log.
- Replies of the real daemon joined to the domain simulator, asked as root and, for the refusals,
  as uid 65534; then of a daemon that is not joined.

Runs in the sandbox, as root, with Debian's interpreter:

    tests/sandbox /usr/bin/python3 tests/tools/protocol_capture.py BUILD_DIR [OUTPUT]

OUTPUT defaults to tests/unit/local_client/protocol_golden.txt.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
DEFAULT_OUTPUT = SOURCE / "tests" / "unit" / "local_client" / "protocol_golden.txt"
REGENERATE = "tests/sandbox /usr/bin/python3 tests/tools/protocol_capture.py build"

if len(sys.argv) not in (2, 3):
    sys.exit(__doc__)
BUILD = Path(sys.argv[1]).resolve()
# conftest takes the build directory from the environment when it is imported.
os.environ["ZEB_BUILD_DIR"] = str(BUILD)
sys.path[:0] = [str(SOURCE / "tests" / "system"), str(SOURCE / "tests" / "sim")]

from conftest import (AGENT_DIR, BACKEND_PORT, CONTROL_PORT, HOST_FILES, IDENTITY_PORT,  # noqa: E402
                      ZEBCTL, Daemon, agent_config, make_stubs)
from control import running_simulator  # noqa: E402
from zeb import (SOCKET_PATH, VERIFIER_STORED, Client, StandIn, compact, wait_for)  # noqa: E402

NSS_MODULE = BUILD / "libnss_zeb.so.2"
NSS_PROBE = BUILD / "tests" / "nss_probe"
PAM_MODULE = BUILD / "libzeb_pam.so"
INTERNAL_PROBE = BUILD / "tests" / "internal_requests_probe"
PAM_SERVICE = "zeb_capture"
NOBODY = 65534
# An account in the domain's uid range, for the PAM module's session requests.
DOMAIN_ACCOUNT = ("zeb-domain", 55000)
# Every kind of character JSON text treats apart: a quote, a backslash, a slash (not escaped),
# letters of two, three and four bytes in UTF-8, a tab and a control character (escaped), DEL
# (not escaped).
PASSWORD = 'Pa"ss\\w/ö€😀\t\x01\x7f'
USER_RECORD = {"userId": "alice@quorvex", "uid": {"id": 50101}, "domain": "quorvex", "gid": 40000}
GROUP_RECORD = {"domain": "quorvex", "gid": 40000}
# A Status reply for the stand-ins, so that zebctl's reports have something to show.
STAND_IN_STATUS = {
    "status": True, "domain": "quorvex", "joined": True, "joined_since": 1700000000,
    "backend_link": "up", "backend_link_since": 1700000000, "identity_server_reachable": True,
    "cached_users": 0, "locked_out_users": [], "locked_out_count": 0, "store_writable": True,
    "store_failure_since": None, "store_failure": None, "store_pending": [], "version": "0.1.0",
}
LINK_LOST = "(onRead) ec == "
JOINED = "zeb-agent is joined to the domain: quorvex"
TIMER_LINE = re.compile(r'Executing TimerHandler for msg : (\{"secs":[1-9][0-9]*,"type":"Timer"\})$', re.M)


class GoldenTable:
    """The captured texts by name."""

    def __init__(self):
        self.rows = {}

    def add(self, kind, name, text):
        assert kind in ("request", "reply") and re.fullmatch(r"[a-z0-9_.]+", name), (kind, name)
        assert name not in self.rows, f"{name} captured twice"
        decoded = text.decode()
        # Compact JSON holds no line end or tab of its own: one text is one field of one line.
        assert not set(decoded) & {"\n", "\r", "\t"}, (name, text)
        json.loads(decoded)
        self.rows[name] = (kind, decoded)

    def write(self, path, commit):
        lines = [
            "# The local request protocol's texts, byte for byte: KIND<TAB>NAME<TAB>TEXT, KIND request (sent "
            "by the NSS and PAM modules, zebctl or the daemon's own parts) or reply (answered by the daemon).",
            f"# Captured from the daemon and its clients at commit {commit} by: {REGENERATE}",
        ]
        lines += [f"{kind}\t{name}\t{text}" for name, (kind, text) in sorted(self.rows.items())]
        Path(path).write_text("\n".join(lines) + "\n", encoding="utf-8")


def run(command, stdin=b"", user=None, env=None, check=False):
    result = subprocess.run(command, input=stdin, capture_output=True, timeout=120, env=env,
                            user=user, group=user, cwd="/")
    if check and result.returncode != 0:
        raise RuntimeError(f"{command} failed: {result.stderr.decode(errors='replace')}")
    return result


# ------------------------------------------------------------------------------------------------
# The clients' requests, recorded by stand-in daemons.


def stand_in_answer(raw):
    message = json.loads(raw)
    kind = message.get("type") if isinstance(message, dict) else None
    if kind == "Lookup":
        group = message.get("name") == "quorvex" or message.get("uid") == "40000"
        return compact({"status": GROUP_RECORD if group else USER_RECORD})
    return compact({"Status": STAND_IN_STATUS, "Users": {"status": True, "users": []}}.get(kind, {"status": True}))


def nss(operation):
    return lambda: run([str(NSS_PROBE), str(NSS_MODULE), operation], env=dict(os.environ, LD_LIBRARY_PATH=str(BUILD)))


def zebctl(*args, stdin=b""):
    return lambda: run([str(ZEBCTL), *args], stdin=stdin)


# Each client run and the names of the requests it sends, in order. zebctl check asks on the
# socket (when there is one) and then on the port.
CLIENT_RUNS = [
    (["nss.getpwnam"], nss("pwnam,alice@quorvex,4096")),
    (["nss.getpwuid"], nss("pwuid,50101,4096")),
    (["nss.getgrnam"], nss("grnam,quorvex,4096")),
    (["nss.getgrgid"], nss("grgid,40000,4096")),
    (["pam.login", "pam.open_session", "pam.logout"],
     lambda: run(["/usr/bin/pamtester", PAM_SERVICE, DOMAIN_ACCOUNT[0], "authenticate", "open_session",
                  "close_session"], stdin=PASSWORD.encode() + b"\n")),
    (["zebctl.join"], zebctl("join", "quorvex", "join_admin", stdin=PASSWORD.encode() + b"\n")),
    (["zebctl.leave"], zebctl("leave")),
    (["zebctl.lookup.name"], zebctl("lookup", "alice@quorvex")),
    (["zebctl.lookup.uid"], zebctl("lookup", "50101")),
    (["zebctl.update"], zebctl("update")),
    (["zebctl.install"], zebctl("install", "vim", "curl=7.88.1-10", "jq/bookworm")),
    (["zebctl.forget"], zebctl("forget", "alice@quorvex")),
    # send parses the text and writes it anew: the spaces and the order of keys typed are not kept.
    (["zebctl.send"], zebctl("send", '{ "type": "Timer", "secs": 3 }')),
    (["zebctl.status"], zebctl("status")),
    (["zebctl.status.json"], zebctl("status", "--json")),
    (["zebctl.users"], zebctl("users")),
    (["zebctl.users.json"], zebctl("users", "--json")),
]


def captured_client_requests(with_socket):
    """{name: request bytes} of every client run, against a stand-in on the port and, when
    with_socket, one on the daemon's socket as well."""
    port = StandIn(stand_in_answer)
    local = None
    if with_socket:
        SOCKET_PATH.parent.mkdir(mode=0o755, exist_ok=True)
        local = StandIn(stand_in_answer, path=SOCKET_PATH)
    runs = CLIENT_RUNS + [(["zebctl.check.socket", "zebctl.check.port"] if with_socket else ["zebctl.check.port"],
                           zebctl("check"))]
    captured = {}
    try:
        for names, client in runs:
            port.requests.clear()
            if local:
                local.requests.clear()
            client()
            sent = (local.requests if local else []) + port.requests
            assert len(sent) == len(names), (names, sent)
            if with_socket and names != runs[-1][0]:
                assert not port.requests, (names, "went to the port while the socket was there")
            captured.update(zip(names, sent))
    finally:
        port.close()
        if local:
            local.close()
            SOCKET_PATH.unlink()
    return captured


def capture_client_requests(table):
    Path("/etc/pam.d", PAM_SERVICE).write_text(f"auth required {PAM_MODULE}\naccount required pam_permit.so\n"
                                               f"session required {PAM_MODULE}\n")
    name, uid = DOMAIN_ACCOUNT
    with open("/etc/passwd", "a") as passwd:
        passwd.write(f"{name}:x:{uid}:40000::/nonexistent:/usr/sbin/nologin\n")
    on_port = captured_client_requests(with_socket=False)
    on_socket = captured_client_requests(with_socket=True)
    # The transport changes nothing in the text.
    assert {k: v for k, v in on_socket.items() if k in on_port} == on_port
    for name, text in sorted(on_socket.items()):
        table.add("request", name, text)


def capture_internal_requests(table):
    """What the daemon's parts dispatch to themselves, as the builders they use make it."""
    printed = run([str(INTERNAL_PROBE), "alice", PASSWORD], check=True).stdout.decode()
    for line in printed.splitlines():
        name, text = line.split("\t")
        table.add("request", name, text.encode())


# ------------------------------------------------------------------------------------------------
# The daemon's replies.

# Sends each request (hex) on a connection of its own to the daemon's socket; prints each reply
# in hex. Run as another user than root.
UNPRIVILEGED_CLIENT = """
import sys
from zeb import Client, SOCKET_PATH
for hexed in sys.argv[1:]:
    with Client(path=SOCKET_PATH) as client:
        print(client.send_raw(bytes.fromhex(hexed)).hex(), flush=True)
"""


def ask(request, as_nobody=False):
    """The daemon's reply, as received, to request (bytes, or a value sent compact)."""
    return ask_all([request], as_nobody)[0]


def ask_all(requests, as_nobody=False):
    raws = [r if isinstance(r, bytes) else compact(r) for r in requests]
    if not as_nobody:
        replies = []
        for raw in raws:
            with Client(path=SOCKET_PATH) as client:
                replies.append(client.send_raw(raw))
        return replies
    env = dict(os.environ, PYTHONPATH=str(SOURCE / "tests" / "system"), PYTHONDONTWRITEBYTECODE="1")
    result = run([sys.executable, "-c", UNPRIVILEGED_CLIENT, *(raw.hex() for raw in raws)], user=NOBODY,
                 env=env, check=True)
    return [bytes.fromhex(line) for line in result.stdout.decode().split()]


def matches(reply, expected):
    """Whether the reply holds every member of expected with its value (a callable: its test)."""
    return isinstance(reply, dict) and all(
        key in reply and (value(reply[key]) if callable(value) else reply[key] == value)
        for key, value in expected.items())


class Replies:
    """Asks the daemon and records its replies in the table, after checking that each is the case
    it is named for."""

    def __init__(self, table):
        self.table = table

    def record(self, name, request, as_nobody=False, **expected):
        reply = ask(request, as_nobody)
        assert matches(json.loads(reply), expected), (name, reply, expected)
        self.table.add("reply", "reply." + name, reply)

    def failure(self, name, request, text, as_nobody=False):
        """A failure reply whose description is text (a callable: its test)."""
        self.record(name, request, as_nobody, status=False, status_description=text)


def failed(text):
    return {"status": False, "status_description": text}


def starts(prefix):
    return lambda value: isinstance(value, str) and value.startswith(prefix)


def fresh_machine():
    shutil.rmtree(AGENT_DIR, ignore_errors=True)
    AGENT_DIR.mkdir(mode=0o755)
    for path in HOST_FILES:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)


def start_daemon(workdir, config):
    fresh_machine()
    (AGENT_DIR / "zeb-agent.cfg").write_text(json.dumps(config, indent=2))
    run_dir = Path(tempfile.mkdtemp(dir=workdir))
    return Daemon(run_dir, make_stubs(run_dir)).start()


def occurrences(daemon, text):
    return daemon.log().count(text)


def wait_for_new(daemon, text, before, timeout=30.0):
    assert wait_for(lambda: occurrences(daemon, text) > before, timeout=timeout), f"no new {text!r} in the log"


def generic_replies(replies):
    replies.failure("malformed", b"not json", "malformed request")
    replies.failure("no_type", b"{}", 'ERROR : does not contain "type" in the msg')
    replies.failure("type_not_string", {"type": 5}, starts("[json.exception.type_error.302]"))
    replies.failure("unknown_type", {"type": "Reboot"}, lambda text: isinstance(text, str))
    replies.failure("permission_denied", {"type": "Status"}, "permission denied", as_nobody=True)


def lookup_replies(replies):
    lookup = {"type": "Lookup"}
    replies.record("lookup.domain_group_by_name", dict(lookup, name="quorvex"), status=GROUP_RECORD)
    replies.record("lookup.domain_group_by_uid", dict(lookup, uid="40000"), status=GROUP_RECORD)
    replies.record("lookup.by_name", dict(lookup, name="alice@quorvex"),
                   status=lambda record: record["userId"] == "alice@quorvex" and "email" in record)
    replies.record("lookup.by_uid", dict(lookup, uid="50102"),
                   status=lambda record: record["userId"] == "bob@quorvex")
    # Known now: answered from memory, with the members the cache keeps.
    replies.record("lookup.by_name_cached", dict(lookup, name="alice"),
                   status=lambda record: record["userId"] == "alice@quorvex" and "email" not in record)
    replies.failure("lookup.not_found", dict(lookup, name="zed@quorvex"), "Not Found")
    replies.failure("lookup.invalid_user_name", dict(lookup, name="a b"), "invalid user name")
    replies.failure("lookup.invalid_uid", dict(lookup, uid="12x"), "invalid uid")
    replies.failure("lookup.no_key", lookup, 'a look-up needs "name" or "uid"')


def session_replies(daemon, replies):
    # Online, and kept for offline sign-in once its verifier is stored.
    stored = occurrences(daemon, VERIFIER_STORED + "alice\n")
    replies.record("login.success", {"type": "Login", "username": "alice", "password": "alice-pass"}, status=True)
    wait_for_new(daemon, VERIFIER_STORED + "alice\n", stored)
    replies.record("open_session.success", {"type": "OpenSession"}, status=True)
    replies.record("logout.success", {"type": "Logout"}, status=True)
    # The backend refuses a logout without a session's token.
    replies.failure("logout.refused", {"type": "Logout"}, "Unauthorized")
    replies.record("open_session.nobody_signed_in", {"type": "OpenSession"}, status=False)


def login_failure_replies(sim, replies):
    login = {"type": "Login", "username": "alice", "password": "alice-pass"}
    replies.failure("login.missing_member", {"type": "Login"}, 'missing member "username"')
    replies.failure("login.member_not_string", dict(login, password=5), starts("[json.exception.type_error.302]"))
    replies.failure("login.invalid_user_name", dict(login, username="a b"), "invalid user name")
    # The identity server's refusal, its body as the text.
    replies.failure("login.identity_refused", dict(login, password="wrong"),
                    '{"error":"invalid_grant","error_description":"Invalid user credentials"}')
    replies.failure("login.account_disabled", dict(login, username="dave", password="dave-pass"),
                    '{"error":"invalid_grant","error_description":"Account disabled"}')
    replies.failure("login.exceed_max_login_count", dict(login, username="carol", password="carol-pass"),
                    "exceedMaxLoginCount")
    sim.fault("backend", "POST", "/api/v1/auth", status=503, body='{"error":"Service Unavailable","path":"/api/v1/auth"}')
    replies.failure("login.backend_refused", login, starts("backend error : {"))
    sim.fault("identity", "POST", "/auth/", status=200, body="{}")
    replies.failure("login.identity_reply_without_token", login, starts("[json.exception.out_of_range.403]"))
    sim.fault("identity", "POST", "/auth/", action="hang")
    replies.failure("login.timeout", login, "timeout")
    sim.clear_faults()
    sim.stop("identity")
    replies.failure("login.identity_unreachable", login, "Connection refused")
    sim.start("identity")


def forget_replies(replies):
    forget = {"type": "Forget"}
    replies.record("forget.unknown_user", dict(forget, name="zed@quorvex"), status=True)
    replies.record("forget.known_user", dict(forget, name="bob@quorvex"), status=True)
    replies.record("forget.revoked", dict(forget, name="carol@quorvex", reason="revoked"), status=True)
    replies.failure("forget.invalid_user_name", dict(forget, name="alice"), "invalid user name")
    replies.failure("forget.missing_member", forget, 'missing member "name"')
    replies.failure("forget.member_not_string", dict(forget, name=5), starts("[json.exception.type_error.302]"))


def task_replies(replies):
    """The background tasks are accepted at once, whatever their members: a bad one fails later,
    in the log only."""
    accepted = {"status": True}
    replies.record("update.accepted", {"type": "Update"}, **accepted)
    replies.record("install.accepted", {"type": "Install", "target": "vim curl"}, **accepted)
    replies.record("install.missing_member", {"type": "Install"}, **accepted)
    replies.record("connect_websocket.accepted", {"type": "ConnectWebsocket"}, **accepted)
    # No wait: the link's own Timers are told apart in the log by their number of seconds.
    replies.record("timer.accepted", {"type": "Timer", "secs": 0}, **accepted)
    replies.record("timer.bad_member", {"type": "Timer", "secs": "soon"}, **accepted)


def join_replies(sim, replies):
    join = {"type": "Join", "domain": "quorvex", "username": "join_admin", "password": "plumbo8806%"}
    path = "/api/v1/join/computer"
    replies.failure("join.missing_member", {"type": "Join"}, 'missing member "domain"')
    replies.failure("join.member_not_string", dict(join, username=5), starts("[json.exception.type_error.302]"))
    replies.failure("join.invalid_domain_name", dict(join, domain="bad domain"), "invalid domain name")
    # The backend's refusal, its reason phrase as the text.
    replies.failure("join.refused", dict(join, password="wrong"), "Unauthorized")
    sim.fault("backend", "POST", path, status=403, reason="Accès refusé")
    replies.failure("join.refused_non_ascii_reason", join, "Accès refusé")
    sim.fault("backend", "POST", path, status=200, body="{}")
    replies.failure("join.no_computer", join, "Join Failed. Please check ID and Password.")
    sim.fault("backend", "POST", path, status=200, body="no JSON")
    replies.failure("join.reply_not_json", join, starts("[json.exception.parse_error.101]"))
    sim.fault("backend", "POST", path, status=200, body='{"getComputer":\u0000}')
    replies.failure("join.reply_refused", join, "the backend's reply holds a zero byte")
    # The host files cannot be written: sssd's folder is a file.
    sssd = Path("/etc/sssd")
    shutil.rmtree(sssd)
    sssd.write_text("")
    replies.failure("join.host_files_refused", join, starts("cannot write /etc/sssd/"))
    sssd.unlink()
    sssd.mkdir()
    replies.record("join.success", join, status=True)


def offline_replies(sim, daemon, replies, table):
    """With the backend gone: offline sign-in, the lock-out, look-ups from the cache, and the
    link's Timer between its attempts; then the backend back and the offline sign-in repeated."""
    lost = occurrences(daemon, LINK_LOST)
    sim.stop("backend")
    wait_for_new(daemon, LINK_LOST, lost)
    login = {"type": "Login", "username": "alice", "password": "alice-pass"}
    assert json.loads(ask(login)) == {"status": True}
    replies.failure("login.offline_refused", dict(login, password="guess"), "networkDisconnected")
    for _ in range(4):
        assert json.loads(ask(dict(login, password="guess"))) == failed("networkDisconnected")
    replies.record("status.offline_locked_out", {"type": "Status"}, status=True, backend_link="down",
                   locked_out_users=["alice"])
    replies.record("users.locked_out", {"type": "Users"}, status=True,
                   users=lambda users: any(u["name"] == "alice@quorvex" and u["locked_until"] for u in users))
    replies.failure("lookup.uid_not_cached", {"type": "Lookup", "uid": "50999"}, "uid not available in cache")
    replies.record("lookup.offline_made_up", {"type": "Lookup", "name": "zed@quorvex"},
                   status=lambda record: record["userId"] == "zed@quorvex")

    assert wait_for(lambda: TIMER_LINE.search(daemon.log()), timeout=30), "the link sent no Timer"
    table.add("request", "daemon.link.timer", TIMER_LINE.search(daemon.log()).group(1).encode())

    repeated = occurrences(daemon, 'handleMessage called for msg type : "Login"')
    sim.start("backend")
    sim.wait_link(messages=1, timeout=60)
    # The offline sign-in is repeated online once the link is up.
    wait_for_new(daemon, 'handleMessage called for msg type : "Login"', repeated, timeout=60)


def rate_limit_replies(replies):
    login = compact({"type": "Login", "username": "alice", "password": "wrong"})
    answers = [json.loads(reply) for reply in ask_all([login] * 6, as_nobody=True)]
    assert answers[0]["status"] is False and answers[-1] == failed("too many sign-in attempts"), answers
    replies.failure("login.too_many_sign_in_attempts", login, "too many sign-in attempts", as_nobody=True)


def store_failing_replies(daemon, replies):
    """The store turned read-only under the daemon: a sign-in's verifier is kept in memory and
    Status says what is not written."""
    subprocess.run(["mount", "--bind", str(AGENT_DIR), str(AGENT_DIR)], check=True)
    subprocess.run(["mount", "-o", "remount,ro,bind", str(AGENT_DIR)], check=True)
    try:
        assert json.loads(ask({"type": "Login", "username": "bob", "password": "bob-pass"})) == {"status": True}
        assert wait_for(lambda: json.loads(ask({"type": "Status"}))["store_writable"] is False, timeout=30)
        replies.record("status.store_failing", {"type": "Status"}, status=True, store_writable=False,
                       store_failure=lambda text: isinstance(text, str),
                       store_pending=lambda pending: len(pending) > 0)
    finally:
        subprocess.run(["mount", "-o", "remount,rw,bind", str(AGENT_DIR)], check=True)
        subprocess.run(["umount", "-l", str(AGENT_DIR)], check=True)


def exchange_failure_replies(sim, replies):
    """The texts of a Join whose exchange with the backend fails: the networking and TLS
    libraries' own, and the fixed "timeout"."""
    join = {"type": "Join", "domain": "quorvex", "username": "join_admin", "password": "plumbo8806%"}
    path = "/api/v1/join/computer"
    sim.fault("backend", "POST", path, action="hang")
    replies.failure("join.timeout", join, "timeout")
    sim.fault("backend", "POST", path, action="close")
    replies.failure("join.connection_closed", join, lambda text: isinstance(text, str) and text != "")
    sim.fault("backend", "POST", path, action="reset")
    replies.failure("join.connection_reset", join, lambda text: isinstance(text, str) and text != "")
    for mode in ("untrusted", "wrong-host", "expired"):
        sim.tls(mode, server="backend")
        replies.failure("join.tls_refused_" + mode.replace("-", "_"), join, starts("certificate verify failed: "))
    sim.stop("backend")
    replies.failure("join.connection_refused", join, "Connection refused")


def joined_daemon_replies(sim, workdir, table):
    daemon = start_daemon(workdir, agent_config(sim))
    try:
        sim.wait_link(messages=1)
        replies = Replies(table)
        generic_replies(replies)
        replies.record("users.empty", {"type": "Users"}, status=True, users=[])
        replies.record("status.joined", {"type": "Status"}, status=True, joined=True, backend_link="up",
                       identity_server_reachable=True, store_writable=True)
        lookup_replies(replies)
        session_replies(daemon, replies)
        login_failure_replies(sim, replies)
        replies.record("users.cached", {"type": "Users"}, status=True,
                       users=lambda users: {u["name"] for u in users} >= {"alice@quorvex", "bob@quorvex"})
        forget_replies(replies)
        task_replies(replies)
        join_replies(sim, replies)
        offline_replies(sim, daemon, replies, table)
        rate_limit_replies(replies)
        store_failing_replies(daemon, replies)
        # Signed in since it was forgotten, not looked up: its verifier is all that is kept.
        replies.record("users.verifier_only", {"type": "Users"}, status=True,
                       users=lambda users: any(u["name"] == "bob@quorvex" and u["uid"] is None for u in users))
        joined = occurrences(daemon, JOINED)
        replies.record("disjoin.success", {"type": "Disjoin"}, status=True)
        # The auto-join joins again.
        wait_for_new(daemon, JOINED, joined)
        exchange_failure_replies(sim, replies)
    finally:
        daemon.stop()


def unjoined_daemon_replies(sim, workdir, table):
    """A machine not joined, whose backend's name does not resolve."""
    daemon = start_daemon(workdir, agent_config(sim, AUTO_JOIN=False, BACKEND_SERVER_IP="backend.invalid"))
    try:
        replies = Replies(table)
        replies.record("status.not_joined", {"type": "Status"}, status=True, joined=False, domain="",
                       joined_since=None, backend_link="down")
        # The configuration names no domain yet.
        replies.failure("lookup.not_joined", {"type": "Lookup", "name": "alice"},
                        "[json.exception.type_error.302] type must be string, but is null")
        replies.failure("join.resolve_error", {"type": "Join", "domain": "quorvex", "username": "join_admin",
                                               "password": "plumbo8806%"}, "resolve_error")
    finally:
        daemon.stop()


def capture_replies(table):
    with tempfile.TemporaryDirectory(prefix="zeb-capture-") as workdir:
        workdir = Path(workdir)
        with running_simulator(backend_port=BACKEND_PORT, identity_port=IDENTITY_PORT, control_port=CONTROL_PORT,
                               log=workdir / "simulator.log") as sim:
            joined_daemon_replies(sim, workdir, table)
            sim.reset()
            unjoined_daemon_replies(sim, workdir, table)


def main():
    if os.environ.get("ZEB_SANDBOX") != "1":
        sys.exit("protocol_capture.py runs inside tests/sandbox")
    output = Path(sys.argv[2]) if len(sys.argv) == 3 else DEFAULT_OUTPUT
    commit = subprocess.run(["git", "-C", str(SOURCE), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, check=True).stdout.strip()
    table = GoldenTable()
    capture_client_requests(table)
    capture_internal_requests(table)
    capture_replies(table)
    table.write(output, commit)
    kinds = [kind for kind, _ in table.rows.values()]
    print(f"{output}: {kinds.count('request')} requests, {kinds.count('reply')} replies")


if __name__ == "__main__":
    main()
