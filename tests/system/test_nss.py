"""The NSS module libnss_zeb.so.2 in real processes.

getent goes through glibc with an /etc/nsswitch.conf that names "zeb" after "files" for passwd
and group, the module found through LD_LIBRARY_PATH in the build directory. nss_probe loads the
built module itself and calls its entry points for what getent cannot show: buffer sizes, the
in-process cache, enumeration, the member list of a group, the process's threads.

The answers come from a stand-in daemon (a small server on the daemon's port that answers Lookup
from a table and records what it received) and, for the getent cases, from the real daemon
joined to the domain simulator as well.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, agent_config
from zeb import PORT, SOCKET_PATH, StandIn, request as ask_daemon

MODULE = BUILD_DIR / "libnss_zeb.so.2"
PROBE = BUILD_DIR / "tests" / "nss_probe"
NSSWITCH = Path("/etc/nsswitch.conf")
GROUP = Path("/etc/group")

ENTRY_POINTS = {
    "_nss_zeb_getpwnam_r", "_nss_zeb_getpwuid_r", "_nss_zeb_getpwent_r", "_nss_zeb_setpwent",
    "_nss_zeb_endpwent", "_nss_zeb_getgrnam_r", "_nss_zeb_getgrgid_r", "_nss_zeb_getgrent_r",
    "_nss_zeb_setgrent", "_nss_zeb_endgrent",
}

# Bounds that only tell "ends" from "hangs".
RUN_LIMIT = 60
# Far more than a getent needs to give up on an unreachable daemon. (glibc's retries with ever
# larger buffers after ERANGE barely touch their pages, so they are counted on a listener below
# rather than measured here.)
MEMORY_LIMIT_KB = 50 * 1024

DOMAIN = "quorvex"
DOMAIN_GID = 40000
USERS = {f"{name}@{DOMAIN}": 50101 + index for index, name in enumerate(("alice", "bob", "carol", "dave"))}


def user_record(user_id, **extra):
    return {"userId": user_id, "uid": {"id": USERS[user_id]}, "domain": DOMAIN, "gid": DOMAIN_GID, **extra}


DOMAIN_RECORD = {"domain": DOMAIN, "gid": DOMAIN_GID}


def passwd_line(user_id):
    return f"{user_id}:*:{USERS[user_id]}:{DOMAIN_GID}:{user_id}:/home/{user_id}:/bin/bash"


def group_line(name, gid):
    return f"{name}:*:{gid}:"


def passwd_size(user_id):
    """Room a passwd entry takes in the caller's buffer: five strings with their zero bytes."""
    return sum(len(text) + 1 for text in (user_id, "*", user_id, f"/home/{user_id}", "/bin/bash"))


POINTER = struct.calcsize("P")


def group_size(name):
    """Room a group entry takes: name and password with their zero bytes, then an empty member
    list (one null pointer) and the most padding its alignment can need."""
    return len(name) + 1 + len("*") + 1 + (POINTER - 1) + POINTER


# ---- the stand-in daemon ----

NOT_FOUND = {"status": False, "status_description": "user not found"}
# Every thread that asks the backend stayed busy: the caller is to try again later.
BUSY = {"status": False, "status_description": "look-ups busy: try again"}
# Actions in place of a reply.
CLOSE = "close"  # close the connection without answering
GARBAGE = "garbage"  # answer bytes that are no JSON


def stand_in_table():
    """(request member, value) -> reply or action; anything else is answered NOT_FOUND."""
    table = {}
    for user_id, uid in USERS.items():
        record = user_record(user_id, displayName=user_id.split("@")[0].capitalize())
        table[("name", user_id)] = {"status": record}
        table[("name", user_id.split("@")[0])] = {"status": record}
        table[("uid", str(uid))] = {"status": record}
    # A record far beyond one receive of the client.
    table[("name", "carol@quorvex")]["status"]["notes"] = "x" * 5000
    table[("name", DOMAIN)] = {"status": DOMAIN_RECORD}
    table[("uid", str(DOMAIN_GID))] = {"status": DOMAIN_RECORD}
    table[("name", "broken@quorvex")] = {"status": {"userId": "broken@quorvex", "gid": DOMAIN_GID}}
    table[("name", "nostatus@quorvex")] = {"type": "Lookup"}
    table[("name", "busy@quorvex")] = BUSY
    table[("uid", "50105")] = BUSY
    table[("name", "drop@quorvex")] = CLOSE
    table[("name", "garbage@quorvex")] = GARBAGE
    table[("uid", "50199")] = {"status": user_record("alice@quorvex")}  # another uid than asked
    return table


def table_answer(table):
    """The stand-in's answer to request bytes: the table's reply for the request's name or uid;
    None (close without answering) or bytes that are no JSON for the actions."""
    def answer(raw):
        message = json.loads(raw)
        key = next(((member, message[member]) for member in ("name", "uid") if member in message), None)
        reply = table.get(key, NOT_FOUND)
        if reply == CLOSE:
            return None
        return b"{not json" if reply == GARBAGE else json.dumps(reply).encode()
    return answer


@pytest.fixture
def stand_in(stand_in_factory):
    """A zeb.StandIn on the daemon's port answering Lookup from stand_in_table(). Runs as root,
    as the module requires of the daemon."""
    return stand_in_factory(table_answer(stand_in_table()))


def by_name(name):
    return {"type": "Lookup", "name": name}


def by_number(number):
    return {"type": "Lookup", "uid": str(number)}


# ---- running getent and the probe ----

@pytest.fixture
def nsswitch():
    """passwd and group answered by "files", then "zeb"; the machine's file back afterwards."""
    original = NSSWITCH.read_text() if NSSWITCH.exists() else ""
    kept = [line for line in original.splitlines() if not line.startswith(("passwd:", "group:"))]
    NSSWITCH.write_text("\n".join(["passwd: files zeb", "group: files zeb", *kept]) + "\n")
    yield
    NSSWITCH.write_text(original)


def module_env():
    return dict(os.environ, LD_LIBRARY_PATH=str(BUILD_DIR))


def run_measured(args, tmp_path):
    """Runs a command; returns (exit status, standard output, standard error, max RSS in KiB)."""
    out_path, err_path = tmp_path / "out", tmp_path / "err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        process = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=module_env())
    killer = threading.Timer(RUN_LIMIT, process.kill)
    killer.start()
    try:
        _, status, usage = os.wait4(process.pid, 0)
    finally:
        killer.cancel()
    process.returncode = os.waitstatus_to_exitcode(status)
    assert process.returncode != -9, f"{args} did not end within {RUN_LIMIT} s"
    return process.returncode, out_path.read_text(), err_path.read_text(), usage.ru_maxrss


def getent(*args):
    result = subprocess.run(["getent", *args], capture_output=True, text=True, timeout=RUN_LIMIT,
                            env=module_env())
    return result.returncode, result.stdout, result.stderr


def probe(*operations):
    """The probe's line for each operation, in order (see tests/tools/nss_probe.cc)."""
    result = subprocess.run([str(PROBE), str(MODULE), *operations], capture_output=True, text=True,
                            timeout=RUN_LIMIT, env=module_env())
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    prefixes = [line.split(": ", 1)[0] for line in lines]
    assert prefixes == list(operations), result.stdout
    return [line.split(": ", 1)[1] for line in lines]


# ---- the built file ----

def test_module_exports_only_its_entry_points():
    result = subprocess.run(["nm", "-D", "--defined-only", str(MODULE)], capture_output=True, text=True,
                            check=True)
    exported = {line.split()[-1] for line in result.stdout.splitlines() if line.strip()}
    assert exported == ENTRY_POINTS


def test_module_file_carries_its_soname():
    result = subprocess.run(["readelf", "-d", str(MODULE)], capture_output=True, text=True, check=True)
    [soname] = [line for line in result.stdout.splitlines() if "(SONAME)" in line]
    assert soname.endswith("[libnss_zeb.so.2]")


# Every process that resolves names loads the module: it carries the local client and needs no
# more than the C and C++ run-time libraries.
RUNTIME_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}


def test_module_needs_only_the_run_time_libraries():
    result = subprocess.run(["readelf", "-d", str(MODULE)], capture_output=True, text=True, check=True)
    needed = {line.rsplit("[", 1)[1].rstrip("]") for line in result.stdout.splitlines() if "(NEEDED)" in line}
    assert "libc.so.6" in needed and needed <= RUNTIME_LIBRARIES


def test_loading_the_module_prints_nothing_and_starts_no_thread():
    # The probe loads the module with RTLD_NOW and finds all ten entry points before anything.
    assert probe() == []
    assert probe("threads") == ["1"]


# ---- getent, against the stand-in and the real daemon ----

@pytest.fixture(params=["stand-in", "daemon"])
def lookup_server(request):
    """Whatever answers Lookup on the daemon's port: the stand-in, or the real daemon joined to
    the simulator's domain. Nothing else answers for the domain's group: the line a join adds
    to /etc/group is taken out again (the file is restored after the test)."""
    if request.param == "stand-in":
        yield request.getfixturevalue("stand_in")
        return
    daemon_factory = request.getfixturevalue("daemon_factory")
    sim = request.getfixturevalue("sim")
    daemon = daemon_factory(agent_config(sim)).start()
    reply = ask_daemon(by_name("alice@quorvex"))
    assert isinstance(reply["status"], dict) and reply["status"]["userId"] == "alice@quorvex", reply
    GROUP.write_text("".join(line for line in GROUP.read_text().splitlines(keepends=True)
                             if not line.startswith(f"{DOMAIN}:")))
    yield daemon


# The daemon answers a name it cannot find online with an entry it makes up for offline use, so
# only the stand-in refuses an unknown name; both refuse a uid nobody holds.

GETENT_CASES = [
    # (arguments, exit status, standard output)
    (("passwd", "alice@quorvex"), 0, passwd_line("alice@quorvex") + "\n"),
    (("passwd", "50102"), 0, passwd_line("bob@quorvex") + "\n"),
    (("group", DOMAIN), 0, group_line(DOMAIN, DOMAIN_GID) + "\n"),
    (("group", str(DOMAIN_GID)), 0, group_line(DOMAIN, DOMAIN_GID) + "\n"),
    # A user record answered for a group look-up: the user's own group.
    (("group", "dave@quorvex"), 0, group_line("dave@quorvex", 50104) + "\n"),
    (("group", "50103"), 0, group_line("carol@quorvex", 50103) + "\n"),
    # Several keys in one process, the second served from its cache.
    (("passwd", "alice@quorvex", "50101"), 0, (passwd_line("alice@quorvex") + "\n") * 2),
    (("passwd", "50199"), 2, ""),
    (("group", "50199"), 2, ""),
    (("passwd", "zed@quorvex"), 2, ""),
    (("group", "zed@quorvex"), 2, ""),
    # The domain's record names no user.
    (("passwd", DOMAIN), 2, ""),
    # Local accounts still come from the files.
    (("passwd", "root"), 0, None),
]


def root_line():
    return next(line + "\n" for line in Path("/etc/passwd").read_text().splitlines() if line.startswith("root:"))


@pytest.mark.parametrize("case", GETENT_CASES, ids=[" ".join(c[0]) for c in GETENT_CASES])
def test_getent(lookup_server, nsswitch, case):
    args, status, output = case
    assert getent(*args) == (status, root_line() if output is None else output, "")


def test_getent_sends_one_request_per_key_not_in_the_cache(stand_in, nsswitch):
    assert getent("passwd", "alice@quorvex", "50101", "alice@quorvex", "50102")[0] == 0
    assert stand_in.messages() == [by_name("alice@quorvex"), by_number(50102)]
    assert stand_in.requests[0] == b'{"name":"alice@quorvex","type":"Lookup"}'


def test_a_short_name_asked_again_is_answered_from_the_cache(stand_in, nsswitch):
    status, output = getent("passwd", "alice", "alice", "alice@quorvex", "50101")[:2]
    assert status == 0 and len(set(output.splitlines())) == 1 and len(output.splitlines()) == 4
    assert stand_in.messages() == [by_name("alice")]


def test_getent_group_asks_by_gid_under_uid(stand_in, nsswitch):
    assert getent("group", str(DOMAIN_GID))[0] == 0
    assert stand_in.requests == [b'{"type":"Lookup","uid":"40000"}']


# ---- no daemon ----

@pytest.mark.parametrize("args", [("passwd", "alice@quorvex"), ("passwd", "50101"), ("group", DOMAIN),
                                  ("group", str(DOMAIN_GID))], ids=" ".join)
def test_getent_without_a_daemon_ends_not_found_in_modest_memory(nsswitch, tmp_path, args):
    status, out, err, max_rss_kb = run_measured(["getent", *args], tmp_path)
    assert (status, out, err) == (2, "", "")
    assert max_rss_kb < MEMORY_LIMIT_KB


# A listener of an ordinary user on the daemon's port: prints, per connection it accepts, the
# number of bytes received before the peer closed, and ends on a connection that sends "END".
IMPOSTOR = """
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(64)
print("listening", flush=True)
while True:
    connection, _ = server.accept()
    connection.settimeout(10)
    data = b""
    while chunk := connection.recv(4096):
        data += chunk
        if data == b"END":
            sys.exit(0)
    print(len(data), flush=True)
"""


@pytest.fixture
def impostor():
    process = subprocess.Popen([sys.executable, "-c", IMPOSTOR, str(PORT)], stdout=subprocess.PIPE,
                               text=True, user=65534, group=65534)
    assert process.stdout.readline() == "listening\n"

    def connections():
        """The bytes received on each connection so far; ends the listener."""
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as marker:
            marker.sendall(b"END")
            out, _ = process.communicate(timeout=RUN_LIMIT)
        return [int(line) for line in out.splitlines()]

    yield connections
    if process.poll() is None:
        process.kill()
        process.wait()


@pytest.mark.parametrize("args", [("passwd", "alice@quorvex"), ("group", str(DOMAIN_GID))], ids=" ".join)
def test_getent_asks_an_impostor_once_and_tells_it_nothing(nsswitch, impostor, args):
    # Not owned by root, the listener is no daemon: one connection per key, closed unasked, and
    # no retry with a larger buffer (as there would be for a buffer too small).
    assert getent(*args) == (2, "", "")
    assert impostor() == [0]


def test_entry_points_without_a_daemon_are_unavailable():
    assert probe(f"pwnam,alice@quorvex,{passwd_size('alice@quorvex')}", "pwuid,50101,1024",
                 f"grnam,{DOMAIN},1024", "grgid,40000,1024", "threads") == [
        "UNAVAIL ENOENT untouched",
        "UNAVAIL ENOENT untouched",
        "UNAVAIL ENOENT untouched",
        "UNAVAIL ENOENT untouched",
        "1",
    ]


# ---- entry points driven directly, against the stand-in ----

ALICE = passwd_size("alice@quorvex")
BOB = passwd_size("bob@quorvex")
DOMAIN_GROUP = group_size(DOMAIN)
ALICE_GROUP = group_size("alice@quorvex")

PROBE_CASES = {
    "exact size and one byte less, the entry kept for the retry": (
        [f"pwnam,alice@quorvex,{ALICE - 1}", f"pwnam,alice@quorvex,{ALICE}", f"pwuid,50101,{ALICE - 1}",
         f"pwuid,50101,{ALICE}", "pwnam,alice@quorvex,1"],
        ["TRYAGAIN ERANGE untouched", "SUCCESS 0 " + passwd_line("alice@quorvex"), "TRYAGAIN ERANGE untouched",
         "SUCCESS 0 " + passwd_line("alice@quorvex"), "TRYAGAIN ERANGE untouched"],
        [by_name("alice@quorvex")],
    ),
    "a number looked up first serves the name from the cache": (
        [f"pwuid,50102,{BOB}", f"pwnam,bob@quorvex,{BOB}", f"pwuid,50102,{BOB}"],
        ["SUCCESS 0 " + passwd_line("bob@quorvex")] * 3,
        [by_number(50102)],
    ),
    "enumeration returns the cached entries in fetch order and sends nothing": (
        ["setpw", "pwent,4096", "endpw", f"pwnam,bob@quorvex,{BOB}", f"pwuid,50101,{ALICE}", "setpw",
         "pwent,4096", f"pwent,{ALICE - 1}", f"pwent,{ALICE}", "pwent,4096", "endpw"],
        ["SUCCESS", "NOTFOUND ENOENT untouched", "SUCCESS", "SUCCESS 0 " + passwd_line("bob@quorvex"),
         "SUCCESS 0 " + passwd_line("alice@quorvex"), "SUCCESS", "SUCCESS 0 " + passwd_line("bob@quorvex"),
         "TRYAGAIN ERANGE untouched", "SUCCESS 0 " + passwd_line("alice@quorvex"),
         "NOTFOUND ENOENT untouched", "SUCCESS"],
        [by_name("bob@quorvex"), by_number(50101)],
    ),
    "the group member list is aligned and empty at every buffer address": (
        [f"grnam,{DOMAIN},{DOMAIN_GROUP - 1},{offset}" for offset in range(8)]
        + [f"grnam,{DOMAIN},{DOMAIN_GROUP},{offset}" for offset in range(8)]
        + [f"grgid,50101,{ALICE_GROUP},{offset}" for offset in range(8)],
        ["TRYAGAIN ERANGE untouched"] * 8 + ["SUCCESS 0 " + group_line(DOMAIN, DOMAIN_GID)] * 8
        + ["SUCCESS 0 " + group_line("alice@quorvex", 50101)] * 8,
        [by_name(DOMAIN), by_number(50101)],
    ),
    "group enumeration": (
        ["setgr", "grent,4096", f"grgid,{DOMAIN_GID},64", "grnam,alice@quorvex,64", "setgr",
         "grent,64,5", "grent,64,3", "grent,64", "endgr"],
        ["SUCCESS", "NOTFOUND ENOENT untouched", "SUCCESS 0 " + group_line(DOMAIN, DOMAIN_GID),
         "SUCCESS 0 " + group_line("alice@quorvex", 50101), "SUCCESS",
         "SUCCESS 0 " + group_line(DOMAIN, DOMAIN_GID), "SUCCESS 0 " + group_line("alice@quorvex", 50101),
         "NOTFOUND ENOENT untouched", "SUCCESS"],
        [by_number(DOMAIN_GID), by_name("alice@quorvex")],
    ),
    "the two databases keep their own caches": (
        ["pwnam,alice@quorvex,4096", "grnam,alice@quorvex,4096", "setpw", "pwent,4096", "pwent,4096",
         "setgr", "grent,4096", "grent,4096"],
        ["SUCCESS 0 " + passwd_line("alice@quorvex"), "SUCCESS 0 " + group_line("alice@quorvex", 50101),
         "SUCCESS", "SUCCESS 0 " + passwd_line("alice@quorvex"), "NOTFOUND ENOENT untouched",
         "SUCCESS", "SUCCESS 0 " + group_line("alice@quorvex", 50101), "NOTFOUND ENOENT untouched"],
        [by_name("alice@quorvex")] * 2,
    ),
    "a reply far longer than one receive": (
        ["pwnam,carol@quorvex,4096"],
        ["SUCCESS 0 " + passwd_line("carol@quorvex")],
        [by_name("carol@quorvex")],
    ),
    "failures are not cached: each is asked again": (
        ["pwnam,zed@quorvex,4096", "grnam,zed@quorvex,4096", "pwnam,broken@quorvex,4096",
         "pwnam,nostatus@quorvex,4096", "pwnam,quorvex,4096", "pwuid,50199,4096",
         "pwnam,drop@quorvex,4096", "pwnam,garbage@quorvex,4096", "pwnam,busy@quorvex,4096",
         "pwuid,50105,4096", "grgid,50105,4096"] * 2,
        (["NOTFOUND ENOENT untouched"] * 6 + ["UNAVAIL ENOENT untouched"] * 5) * 2,
        [by_name("zed@quorvex"), by_name("zed@quorvex"), by_name("broken@quorvex"),
         by_name("nostatus@quorvex"), by_name(DOMAIN), by_number(50199), by_name("drop@quorvex"),
         by_name("garbage@quorvex"), by_name("busy@quorvex"), by_number(50105),
         by_number(50105)] * 2,
    ),
    "names the daemon would refuse are not sent": (
        ["pwnam,a b,4096", "pwnam,alice:x,4096", "grnam,-x,4096", "pwnam,..,4096"],
        ["NOTFOUND ENOENT untouched"] * 4,
        [],
    ),
    "look-ups start no thread": (
        ["threads", "pwnam,alice@quorvex,4096", "grgid,40000,4096", "threads"],
        ["1", "SUCCESS 0 " + passwd_line("alice@quorvex"), "SUCCESS 0 " + group_line(DOMAIN, DOMAIN_GID), "1"],
        [by_name("alice@quorvex"), by_number(DOMAIN_GID)],
    ),
}


@pytest.mark.parametrize("case", list(PROBE_CASES))
def test_entry_points(stand_in, case):
    operations, lines, requests = PROBE_CASES[case]
    assert probe(*operations) == lines
    assert stand_in.messages() == requests


# ---- look-ups that wait on the daemon ----

class ThreadedStandIn(StandIn):
    """A stand-in that serves each connection on a thread of its own: an answer it holds back
    delays no other."""

    def take(self, conn):
        threading.Thread(target=self.handle, args=(conn,), daemon=True).start()


def test_a_child_forked_during_a_pending_look_up_looks_up_names():
    slow_asked, release = threading.Event(), threading.Event()
    table_reply = table_answer(stand_in_table())

    def answer(raw):
        if json.loads(raw).get("name") == "slow@quorvex":
            slow_asked.set()
            release.wait(RUN_LIMIT)
        return table_reply(raw)

    server = ThreadedStandIn(answer)
    operations = ["pwnam,alice@quorvex,4096", "spawn,pwnam,slow@quorvex,4096", "pause", "fork",
                  "pwnam,alice@quorvex,4096", "pwnam,bob@quorvex,4096", "endfork", "join"]
    process = subprocess.Popen([str(PROBE), str(MODULE), *operations], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=module_env())
    try:
        assert slow_asked.wait(RUN_LIMIT)
        process.stdin.write("go\n")
        process.stdin.flush()
        lines = []
        while not lines or not lines[-1].startswith("endfork: "):
            lines.append(process.stdout.readline().rstrip("\n"))
            assert lines[-1], lines
        release.set()
        out, _ = process.communicate(timeout=RUN_LIMIT)
    finally:
        release.set()
        if process.poll() is None:
            process.kill()
            process.wait()
        server.close()
    assert lines + out.splitlines() == [
        "pwnam,alice@quorvex,4096: SUCCESS 0 " + passwd_line("alice@quorvex"),
        "spawn,pwnam,slow@quorvex,4096: started",
        "pause: go",
        "fork: forked",
        # In the child: from the cache it inherited, and from the daemon.
        "pwnam,alice@quorvex,4096: SUCCESS 0 " + passwd_line("alice@quorvex"),
        "pwnam,bob@quorvex,4096: SUCCESS 0 " + passwd_line("bob@quorvex"),
        "endfork: exit 0",
        "join: NOTFOUND ENOENT untouched",
    ]
    assert server.messages() == [by_name("alice@quorvex"), by_name("slow@quorvex"), by_name("bob@quorvex")]


# ---- a child of a root process that gives up root ----

def test_a_child_that_gives_up_root_inherits_no_connection_to_the_daemon(daemon_factory, sim):
    # The daemon knows a connection's caller by the uid that connected: a root process's kept
    # connection may ask what only root may. A child it forks and that then takes another uid
    # finds no descriptor of that connection to write on; the parent's goes on.
    daemon_factory(agent_config(sim)).start()
    ask_users = f"askinherited,{SOCKET_PATH},{PORT},Users"
    lines = probe("pwnam,alice@quorvex,4096", "fork", "setuid,65534", ask_users, "endfork", ask_users,
                  "pwnam,bob@quorvex,4096")
    assert lines[:5] == ["SUCCESS 0 " + passwd_line("alice@quorvex"), "forked", "uid 65534", "none", "exit 0"]
    # The probe finds the kept connection where there is one: the parent's, root's.
    [(_, reply)] = [entry.split(" ", 2)[1:] for entry in lines[5].split(" ; ")]
    assert [user["name"] for user in json.loads(reply)["users"]] == ["alice@quorvex"]
    assert lines[6] == "SUCCESS 0 " + passwd_line("bob@quorvex")


# ---- an ordinary user's listener on [::1] ----

def test_getent_is_not_delayed_by_a_full_listener_on_ipv6_loopback(stand_in, nsswitch, full_ipv6_listener):
    started = time.monotonic()
    assert getent("passwd", "alice@quorvex") == (0, passwd_line("alice@quorvex") + "\n", "")
    assert time.monotonic() - started < 5
    assert stand_in.messages() == [by_name("alice@quorvex")]
