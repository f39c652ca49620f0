"""zebctl, the administrator's tool: the requests it builds, how it reports replies through its
exit status, and how it fares against the real daemon, a missing daemon and an impostor."""
import calendar
import json
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import ZEBCTL, agent_config, link_down
from zeb import NO_TYPE, PORT, compact, config, request, sign_in_online, wait_for

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
NOT_RUNNING = ("zebctl: the zeb-agent daemon is not running (nothing answers on /run/zeb-agent/socket or "
               "127.0.0.1:8549)")
REFUSED = "refuses this request from uid 65534; run the command as root"
PASSWORD = "Tr0ub4dor-and-3"
# Well below the client's own 30-second limits: zebctl must not wait for them to say that
# nothing answers.
QUICK = 20


def zebctl(*args, stdin=None, prefix=(), timeout=60):
    return subprocess.run(
        [*prefix, str(ZEBCTL), *args],
        input=stdin,
        stdin=None if stdin is not None else subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def stand_in(stand_in_factory):
    """stand_in(reply): a stand-in daemon answering every request with reply (None: closing
    without one)."""
    def start(reply=b'{"status":true}'):
        return stand_in_factory(lambda request: reply)

    return start


# ------------------------------------------------------------------------------------------------
# The request each command sends, and what each kind of reply makes of the exit status.


@pytest.mark.parametrize(
    "args, stdin, sent",
    [
        (["leave"], None, {"type": "Disjoin"}),
        (["lookup", "alice@example.org"], None, {"type": "Lookup", "name": "alice@example.org"}),
        (["lookup", "50123"], None, {"type": "Lookup", "uid": "50123"}),
        (["lookup", "50123x"], None, {"type": "Lookup", "name": "50123x"}),
        (["update"], None, {"type": "Update"}),
        (["install", "vim"], None, {"type": "Install", "target": "vim"}),
        (["install", "vim", "curl=7.88.1-10", "jq/bookworm"], None,
         {"type": "Install", "target": "vim curl=7.88.1-10 jq/bookworm"}),
        (["forget", "alice@example.org"], None, {"type": "Forget", "name": "alice@example.org"}),
        (["send", '{"type": "Timer", "secs": 3}'], None, {"type": "Timer", "secs": 3}),
        (["send", "[1, 2]"], None, [1, 2]),
        (["join", "example.org", "admin"], PASSWORD + "\n",
         {"type": "Join", "domain": "example.org", "username": "admin", "password": PASSWORD}),
        (["join", "example.org", "admin"], PASSWORD + "\r\nsecond line\n",
         {"type": "Join", "domain": "example.org", "username": "admin", "password": PASSWORD}),
        (["join", "example.org", "admin"], PASSWORD,
         {"type": "Join", "domain": "example.org", "username": "admin", "password": PASSWORD}),
    ],
    ids=["leave", "lookup-name", "lookup-uid", "lookup-digits-and-letters", "update", "install-one",
         "install-several", "forget", "send", "send-array", "join", "join-crlf", "join-no-line-end"],
)
def test_each_command_sends_its_request_as_compact_json(stand_in, args, stdin, sent):
    server = stand_in()
    result = zebctl(*args, stdin=stdin)
    assert (result.returncode, result.stdout, result.stderr) == (0, "ok\n", "")
    assert server.requests == [compact(sent)]


@pytest.mark.parametrize(
    "reply, status, out, err",
    [
        (b'{"status":true}', 0, "ok", ""),
        (b'{"status":{"userId":"alice","gid":40000,"uid":{"id":50123}}}', 0,
         json.dumps({"gid": 40000, "uid": {"id": 50123}, "userId": "alice"}, indent=2), ""),
        (b'{"status":false,"status_description":"invalid domain name"}', 1, "",
         "zebctl: failed: invalid domain name"),
        (b'{"status":false}', 1, "", "zebctl: failed: (the daemon gave no description)"),
        (b'{"status":false,"status_description":"permission denied"}', 4, "",
         "zebctl: permission denied: the zeb-agent daemon refuses this request from uid 0; "
         "run the command as root"),
        (b'{"something":1}', 1, "", 'zebctl: unexpected reply from the zeb-agent daemon: {"something":1}'),
        (b"garbage", 1, "", "zebctl: no usable reply from the zeb-agent daemon: "),
        (None, 1, "", "zebctl: no usable reply from the zeb-agent daemon: reply: End of file"),
    ],
    ids=["true", "record", "failure", "failure-without-text", "refused", "no-status", "not-json",
         "closed"],
)
def test_reply_decides_output_and_exit_status(stand_in, reply, status, out, err):
    stand_in(reply)
    result = zebctl("lookup", "alice")
    assert result.returncode == status
    assert result.stdout == (out + "\n" if out else "")
    if err:
        assert result.stderr.startswith(err) and result.stderr.count("\n") == 1, result.stderr
    else:
        assert result.stderr == ""


def test_password_typed_on_a_terminal_is_not_echoed(stand_in):
    server = stand_in()
    controller, terminal = pty.openpty()
    process = subprocess.Popen([str(ZEBCTL), "join", "example.org", "admin"],
                               stdin=terminal, stdout=terminal, stderr=terminal)
    os.close(terminal)
    transcript = b""

    def read_until(predicate):
        nonlocal transcript
        while not predicate(transcript):
            ready, _, _ = select.select([controller], [], [], 30)
            assert ready, transcript
            try:
                chunk = os.read(controller, 1024)
            except OSError:  # the program has ended and closed the terminal
                return
            if not chunk:
                return
            transcript += chunk

    try:
        read_until(lambda text: b"Password for admin in example.org: " in text)
        os.write(controller, PASSWORD.encode() + b"\n")
        read_until(lambda text: False)
        assert process.wait(timeout=30) == 0
    finally:
        process.kill()
        os.close(controller)
    assert PASSWORD.encode() not in transcript
    assert transcript.endswith(b"ok\r\n"), transcript
    assert json.loads(server.requests[0])["password"] == PASSWORD


# ------------------------------------------------------------------------------------------------
# Usage errors: nothing is sent.


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "zebctl: no command given"),
        (["frobnicate"], "zebctl: unknown command 'frobnicate'"),
        (["lookup"], "zebctl: 'lookup' takes 1 argument"),
        (["lookup", ""], "zebctl: 'lookup' needs a user name or a uid"),
        (["lookup", "a", "b"], "zebctl: 'lookup' takes 1 argument"),
        (["leave", "now"], "zebctl: 'leave' takes 0 arguments"),
        (["join", "example.org"], "zebctl: 'join' takes 2 arguments"),
        (["install"], "zebctl: 'install' needs at least one package name"),
        (["send"], "zebctl: 'send' takes 1 argument"),
        (["send", "not json"], "zebctl: the request is not valid JSON: "),
        (["send", '{"type":"Lookup"} // comment'], "zebctl: the request is not valid JSON: "),
        (["frobnicate", "now"], "zebctl: unknown command 'frobnicate'"),
        (["--help", "now"], "zebctl: unknown command '--help'"),
        (["status", "--yaml"], "zebctl: 'status' takes no argument but --json"),
        (["status", "--json", "now"], "zebctl: 'status' takes no argument but --json"),
        (["check", "now"], "zebctl: 'check' takes 0 arguments"),
        (["users", "--xml"], "zebctl: 'users' takes no argument but --json"),
        (["users", "--json", "now"], "zebctl: 'users' takes no argument but --json"),
        (["forget"], "zebctl: 'forget' takes 1 argument"),
        (["forget", "alice@example.org", "bob@example.org"], "zebctl: 'forget' takes 1 argument"),
        (["forget", "alice"], "zebctl: 'forget' needs a user name in full form, USER@DOMAIN"),
        (["forget", "alice@"], "zebctl: 'forget' needs a user name in full form, USER@DOMAIN"),
        (["forget", "-alice@example.org"],
         "zebctl: 'forget' needs a user name in full form, USER@DOMAIN"),
        (["forget", "alice@example.org;reboot"],
         "zebctl: 'forget' needs a user name in full form, USER@DOMAIN"),
    ],
    ids=["nothing", "unknown", "lookup-missing", "lookup-empty", "lookup-extra", "leave-extra",
         "join-missing", "install-missing", "send-missing", "send-not-json", "send-comment",
         "unknown-with-argument", "help-with-argument", "status-unknown-option", "status-extra",
         "check-extra", "users-unknown-option", "users-extra", "forget-missing", "forget-two",
         "forget-short-name", "forget-no-domain", "forget-option-like", "forget-shell"],
)
def test_usage_errors_exit_2_without_sending(stand_in, args, message):
    server = stand_in()
    result = zebctl(*args)
    assert result.returncode == 2
    assert result.stderr.startswith(message)
    assert "usage: zebctl COMMAND" in result.stderr
    assert result.stdout == ""
    assert server.requests == []


def test_join_without_a_password_on_standard_input_is_a_usage_error(stand_in):
    server = stand_in()
    result = zebctl("join", "example.org", "admin", stdin="")
    assert result.returncode == 2
    assert result.stderr.startswith("zebctl: no password given")
    assert server.requests == []


def test_help_prints_the_usage_on_standard_output():
    result = zebctl("--help")
    assert result.returncode == 0
    assert result.stdout.startswith("usage: zebctl COMMAND")
    for command in ("join DOMAIN USER", "leave", "lookup NAME|UID", "update", "install PACKAGE...",
                    "send JSON", "status [--json]", "users [--json]", "forget USER@DOMAIN", "check",
                    "--version"):
        assert command in result.stdout
    assert result.stderr == ""


# ------------------------------------------------------------------------------------------------
# Against the real daemon.


def test_failure_reply_of_the_daemon_is_printed(daemon):
    result = zebctl("send", "{}")
    assert result.returncode == 1
    assert result.stderr == f"zebctl: failed: {NO_TYPE}\n"


def test_lookup_reaches_the_daemon(daemon):
    before = daemon.log().count('msg[type]: "Lookup"')
    result = zebctl("lookup", "someone")
    assert result.returncode == 1
    assert (result.stdout + result.stderr).strip()
    assert wait_for(lambda: daemon.log().count('msg[type]: "Lookup"') == before + 1)


def test_join_with_the_password_on_standard_input(daemon):
    result = zebctl("join", "example.org", "admin", stdin=PASSWORD + "\n")
    assert result.returncode == 1
    assert (result.stdout + result.stderr).strip()
    assert PASSWORD not in result.stdout + result.stderr


def test_privileged_command_as_another_user_is_refused(daemon):
    result = zebctl("leave", prefix=AS_NOBODY)
    assert result.returncode == 4
    assert REFUSED in result.stderr
    assert wait_for(lambda: '<warning> (answerRequest) refused "Disjoin" from uid 65534' in daemon.log())


@pytest.mark.parametrize("args", [["status"], ["status", "--json"]])
def test_a_status_the_daemon_fails_is_told_on_standard_error(stand_in, args):
    stand_in(b'{"status":false,"status_description":"StatusHandler failed"}')
    result = zebctl(*args)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "zebctl: failed: StatusHandler failed\n")


@pytest.mark.parametrize("args", [["status"], ["status", "--json"], ["send", '{"type":"Status"}']])
def test_status_as_another_user_is_refused(daemon, args):
    result = zebctl(*args, prefix=AS_NOBODY)
    assert result.returncode == 4
    assert REFUSED in result.stderr
    assert result.stdout == ""
    assert wait_for(lambda: '<warning> (answerRequest) refused "Status" from uid 65534' in daemon.log())


def test_lookup_as_another_user_is_served(daemon):
    result = zebctl("lookup", "someone", prefix=AS_NOBODY)
    assert result.returncode == 1
    assert "permission denied" not in result.stderr


@pytest.mark.parametrize("command", [["leave"], ["lookup", "someone"], ["send", "{}"]])
def test_without_a_daemon_exits_3_quickly(command):
    result = zebctl(*command, timeout=QUICK)
    assert result.returncode == 3
    assert result.stderr == NOT_RUNNING + "\n"
    assert result.stdout.startswith("boost client connect error : ")


# ------------------------------------------------------------------------------------------------
# An impostor owned by another user on [::1]:8549, where "localhost" leads first: zebctl goes to
# 127.0.0.1 alone.

IMPOSTOR = r"""
import socket, sys
log = open(sys.argv[1], "a", buffering=1)
listener = socket.socket(socket.AF_INET6)
listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("::1", 8549))
listener.listen()
log.write("listening\n")
while True:
    conn, _ = listener.accept()
    log.write("connection\n")
    received = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        received += chunk
        conn.sendall(b'{"status":true}')
    log.write(f"closed after {len(received)} bytes {received!r}\n")
    conn.close()
"""


@pytest.fixture
def localhost_tries_ipv6_first():
    hosts = Path("/etc/hosts")
    original = hosts.read_text()
    hosts.write_text("::1 localhost\n" + original)
    try:
        families = [entry[0] for entry in socket.getaddrinfo("localhost", PORT, type=socket.SOCK_STREAM)]
        assert families[0] == socket.AF_INET6 and socket.AF_INET in families, families
        yield
    finally:
        hosts.write_text(original)


@pytest.fixture
def impostor(localhost_tries_ipv6_first):
    directory = Path(tempfile.mkdtemp(dir="/run"))
    directory.chmod(0o755)
    log = directory / "impostor.log"
    log.touch()
    os.chown(log, NOBODY, NOBODY)
    process = subprocess.Popen([*AS_NOBODY, sys.executable, "-c", IMPOSTOR, str(log)])
    try:
        assert wait_for(lambda: "listening" in log.read_text() or process.poll() is not None)
        assert process.poll() is None, "the impostor did not start"
        yield log
    finally:
        process.kill()
        process.wait()
        shutil.rmtree(directory)


def impostor_saw_no_connection_but_ours(log):
    """Connects to the impostor after zebctl has ended: connections are accepted in order, so
    ours is the first it sees unless zebctl's came before."""
    with socket.create_connection(("::1", PORT), timeout=10):
        pass
    assert wait_for(lambda: "closed after" in log.read_text()), log.read_text()
    return log.read_text().splitlines() == ["listening", "connection", "closed after 0 bytes b''"]


def test_impostor_on_ipv6_loopback_gets_nothing_and_the_daemon_answers(daemon, impostor):
    result = zebctl("lookup", "someone")
    # The impostor answers {"status":true} (exit 0); the daemon cannot look anyone up yet.
    assert result.returncode == 1, result
    assert impostor_saw_no_connection_but_ours(impostor)
    assert result.stdout == ""


def test_impostor_alone_does_not_pass_for_the_daemon(impostor):
    result = zebctl("join", "example.org", "admin", stdin=PASSWORD + "\n", timeout=QUICK)
    assert result.returncode == 3
    assert result.stderr == NOT_RUNNING + "\n"
    assert impostor_saw_no_connection_but_ours(impostor)


def test_full_listener_on_ipv6_loopback_does_not_delay_zebctl(stand_in, full_ipv6_listener):
    server = stand_in()
    started = time.monotonic()
    result = zebctl("lookup", "alice@example.org")
    assert (result.returncode, result.stdout, result.stderr) == (0, "ok\n", "")
    assert time.monotonic() - started < 5
    assert server.messages() == [{"type": "Lookup", "name": "alice@example.org"}]


# ------------------------------------------------------------------------------------------------
# zebctl status against the real daemon: a joined machine whose link, cache and lock-outs change,
# and a machine that is not joined.

STATUS_NAMES = ["domain", "joined since", "backend link", "identity server", "cached users",
                "locked out offline", "store", "to be written", "version", "health", "  since", "  look-ups",
                "  look-up latency", "  sign-ins", "  link drops", "  link up for", "  pushed messages",
                "  store writes"]
ISO_TIME = "%Y-%m-%dT%H:%M:%SZ"


def status_lines():
    """zebctl status as {name: value}, after checking that it succeeded with one line per fact."""
    result = zebctl("status")
    assert (result.returncode, result.stderr) == (0, ""), result
    pairs = [line.split(":", 1) for line in result.stdout.splitlines()]
    assert [name for name, _ in pairs] == STATUS_NAMES, result.stdout
    return {name: value.strip() for name, value in pairs}


def status_json():
    result = zebctl("status", "--json")
    assert (result.returncode, result.stderr) == (0, ""), result
    assert result.stdout.count("\n") == 1
    return json.loads(result.stdout)


def epoch(text):
    return calendar.timegm(time.strptime(text, ISO_TIME))


def offline_guesses(user, count):
    for _ in range(count):
        reply = request({"type": "Login", "username": user, "password": "guess"})
        assert reply == {"status": False, "status_description": "networkDisconnected"}


def test_status_of_a_joined_machine(daemon_factory, sim):
    started = int(time.time())
    sim.set_users({"alice": "alice-pass", "bob": "bob-pass"})
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)
    lines = status_lines()
    assert lines["domain"] == config()["DOMAIN"] == "quorvex"
    joined = epoch(lines["joined since"])
    assert started <= joined <= time.time()
    assert lines["backend link"].startswith("up since ")
    assert joined <= epoch(lines["backend link"][len("up since "):]) <= time.time()
    assert lines["identity server"] == "reachable"
    assert (lines["cached users"], lines["locked out offline"], lines["store"]) == ("0", "0", "writable")
    assert re.fullmatch(r"\d+\.\d+\.\d+", lines["version"])

    for user in ("alice", "bob"):
        sign_in_online(daemon, user, f"{user}-pass")
    lost = int(time.time())
    link_down(sim, daemon)
    offline_guesses("alice", 5)
    sim.stop("identity")
    state = status_json()
    assert lost <= state.pop("backend_link_since") <= time.time()
    assert state.pop("health")["sign_ins"]["online"]["total"] == 2
    assert state == {"domain": "quorvex", "joined": True, "joined_since": joined,
                     "backend_link": "down", "identity_server_reachable": False, "cached_users": 2,
                     "locked_out_users": ["alice"], "locked_out_count": 1,
                     "store_writable": True, "store_failure_since": None, "store_failure": None,
                     "store_pending": [], "version": lines["version"]}
    assert status_lines()["locked out offline"] == "1 (alice)"

    # The time of the join is kept with the membership, not taken at each start.
    daemon.stop()
    daemon_factory().start()
    assert status_json()["joined_since"] == joined


def test_status_of_a_machine_not_joined(daemon_factory, sim):
    started = int(time.time())
    daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    lines = status_lines()
    assert {name: lines[name] for name in ("domain", "joined since", "identity server")} == {
        "domain": "(not joined)", "joined since": "-", "identity server": "reachable"}
    assert started <= epoch(lines["backend link"][len("down since "):]) <= time.time()
    state = status_json()
    assert {key: state[key] for key in ("domain", "joined", "joined_since", "backend_link")} == {
        "domain": "", "joined": False, "joined_since": None, "backend_link": "down"}


# ------------------------------------------------------------------------------------------------
# zebctl check. This sandbox has no sssd: the steps about sssd, the name service and PAM read the
# stack as the sandbox has it, and the real stack's run is in test_sssd.py. Here: the steps that
# follow the agent's state, for a joined, a not-joined and a broken machine, no daemon, and an
# impostor holding the port.

CHECK_STEPS = ["sssd.conf is present", "sssd accepts sssd.conf",
               "nsswitch.conf names sss for passwd and group", "the PAM stacks name pam_sss",
               "the session stack names the agent's module",
               "the domain group resolves through the name service",
               "the domain group is answered through sssd within 1 s",
               "the daemon answers on /run/zeb-agent/socket", "the daemon answers on 127.0.0.1:8549",
               "root owns port 8549"]

# An ordinary user's listener on 127.0.0.1:8549 that accepts and says nothing.
SQUATTER = """
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen()
print("listening", flush=True)
held = []
while True:
    held.append(listener.accept()[0])
"""


def check_outcomes(result):
    """{step: "ok" or the failure's text} of a zebctl check run, after checking the layout."""
    outcomes = {}
    for line in result.stdout.splitlines():
        if line.startswith("ok   "):
            outcomes[re.sub(r" \(.*\)$", "", line[5:])] = "ok"
        else:
            assert line.startswith("FAIL "), line
            step, detail = line[5:].split(": ", 1)
            outcomes[step] = detail
    assert list(outcomes) == CHECK_STEPS, result.stdout
    assert result.returncode == (0 if set(outcomes.values()) == {"ok"} else 1), result
    return outcomes


def joined_machine(daemon_factory, sim):
    daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)


def machine_not_joined(daemon_factory, sim):
    daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()


def broken_machine(daemon_factory, sim):
    joined_machine(daemon_factory, sim)
    Path("/etc/sssd/sssd.conf").unlink()


def no_daemon(daemon_factory, sim):
    pass


@pytest.fixture
def squatter():
    process = subprocess.Popen([sys.executable, "-c", SQUATTER, str(PORT)], stdout=subprocess.PIPE,
                               text=True, user=NOBODY, group=NOBODY)
    try:
        assert process.stdout.readline() == "listening\n"
        yield
    finally:
        process.kill()
        process.wait()


NO_SSSD_CONF = "/etc/sssd/sssd.conf: No such file or directory"
NO_CONNECTION = "no connection to 127.0.0.1:8549: Connection refused"
NO_SOCKET = "nothing listens on /run/zeb-agent/socket"


@pytest.mark.parametrize(
    "machine, joined, expected",
    [
        (joined_machine, True, {"sssd.conf is present": "ok",
                          "the domain group resolves through the name service": "ok",
                          "the daemon answers on /run/zeb-agent/socket": "ok",
                          "the daemon answers on 127.0.0.1:8549": "ok", "root owns port 8549": "ok"}),
        (machine_not_joined, False, {"sssd.conf is present": NO_SSSD_CONF,
                              "sssd accepts sssd.conf": "there is no sssd.conf to check",
                              "the domain group resolves through the name service":
                                  "this machine is not joined to a domain",
                              "the domain group is answered through sssd within 1 s":
                                  "this machine is not joined to a domain",
                              "the daemon answers on /run/zeb-agent/socket": "ok",
                              "the daemon answers on 127.0.0.1:8549": "ok", "root owns port 8549": "ok"}),
        (broken_machine, True, {"sssd.conf is present": NO_SSSD_CONF,
                          "sssd accepts sssd.conf": "there is no sssd.conf to check",
                          "the domain group resolves through the name service": "ok",
                          "the daemon answers on /run/zeb-agent/socket": "ok",
                          "the daemon answers on 127.0.0.1:8549": "ok", "root owns port 8549": "ok"}),
        (no_daemon, None, {"the daemon answers on /run/zeb-agent/socket": NO_SOCKET,
                     "the daemon answers on 127.0.0.1:8549": "nothing answers as root on 127.0.0.1:8549",
                     "root owns port 8549": NO_CONNECTION}),
    ],
    ids=["joined", "not-joined", "sssd-conf-removed", "no-daemon"],
)
def test_check_and_status_follow_the_machine(daemon_factory, sim, clean_etc, host_dirs, machine, joined,
                                            expected):
    machine(daemon_factory, sim)
    outcomes = check_outcomes(zebctl("check"))
    assert {step: outcomes[step] for step in expected} == expected
    # status tells membership; what a join left on the host is check's to tell.
    if joined is None:
        assert zebctl("status").returncode == 3
    else:
        assert status_json()["joined"] is joined


def test_check_times_the_domain_group_through_the_name_service(daemon_factory, sim, clean_etc, host_dirs):
    # This sandbox's name service has no sssd: the group in full form is found nowhere, and the
    # time it took is said all the same.
    joined_machine(daemon_factory, sim)
    outcome = check_outcomes(zebctl("check"))["the domain group is answered through sssd within 1 s"]
    assert re.fullmatch(r'getgrnam\("quorvex@quorvex"\) finds no group \(\d+\.\d{3} s\)', outcome), outcome


def test_check_finds_another_user_on_the_port(clean_etc, host_dirs, squatter):
    outcomes = check_outcomes(zebctl("check"))
    assert outcomes["the daemon answers on 127.0.0.1:8549"] == "nothing answers as root on 127.0.0.1:8549"
    assert outcomes["root owns port 8549"] == f"held by uid {NOBODY}"


def test_check_is_for_root():
    result = zebctl("check", prefix=AS_NOBODY)
    assert (result.returncode, result.stdout) == (4, "")
    assert result.stderr == "zebctl: 'check' reads root's files; run the command as root\n"
