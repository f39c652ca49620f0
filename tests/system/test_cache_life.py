"""What the daemon keeps about domain users has a life: a leave or a revocation is final, cached
records follow the backend, and an administrator can list and forget users."""
import json
import sqlite3
import subprocess
import time

import pytest

from conftest import ZEBCTL, agent_config
from zeb import DATABASE_PATH, request, sign_in_online, stored_document, wait_for

PASSWORD = "alice-pass"
OK = {"status": True}
DISCONNECTED = {"status": False, "status_description": "networkDisconnected"}
DENIED = {"status": False, "status_description": "permission denied"}
JOINED = "zeb-agent is joined to the domain: quorvex"
LINK_UP = "(onConnected) onConnected called"
LINK_LOST = "(onRead) ec == "
VERIFIER_DONE = ("offline verifier stored for alice\n", "offline verifier for alice not stored")
ALICE = "alice@quorvex"
ALICE_UID = 50101
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def login(user, password):
    return request({"type": "Login", "username": user, "password": password})


def lookup(name):
    return request({"type": "Lookup", "name": name})


def document(name):
    text = stored_document(name)
    return json.loads(text) if text else {}


def wait_more(daemon, texts, before, timeout=30.0):
    """Waits until the log holds more of texts (one text or several) than `before`."""
    texts = (texts,) if isinstance(texts, str) else texts
    assert wait_for(lambda: sum(daemon.log().count(t) for t in texts) > before, timeout=timeout), texts


def count(daemon, texts):
    texts = (texts,) if isinstance(texts, str) else texts
    return sum(daemon.log().count(t) for t in texts)


def zebctl(*args, prefix=()):
    return subprocess.run([*prefix, str(ZEBCTL), *args], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


@pytest.fixture
def cached_alice(daemon_factory, sim):
    """A linked daemon that knows alice: signed in online and looked up."""
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)
    sign_in_online(daemon, "alice", PASSWORD)
    assert lookup("alice")["status"]["uid"]["id"] == ALICE_UID
    return daemon


# ------------------------------------------------------------------------------------------------
# A leave is a barrier.


@pytest.mark.concurrency
def test_a_leave_pushed_right_after_a_sign_in_leaves_no_verifier_behind(daemon_factory, sim):
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)
    for round_ in range(20):
        joined, verifiers, lost, up = (count(daemon, JOINED), count(daemon, VERIFIER_DONE),
                                       count(daemon, LINK_LOST), count(daemon, LINK_UP))
        assert login("alice", PASSWORD) == OK, round_
        # The verifier of that sign-in is made after its reply: the leave comes while it is.
        sim.push(json.dumps({"message": "unregistered computer"}))
        wait_more(daemon, JOINED, joined)
        wait_more(daemon, VERIFIER_DONE, verifiers)
        assert "alice" not in document("CACHE"), round_
        assert "alice" not in document("OFFLINE_SIGN_IN"), round_

        sim.stop("backend")
        wait_more(daemon, LINK_LOST, lost)
        assert login("alice", PASSWORD) == DISCONNECTED, round_
        sim.start("backend")
        wait_more(daemon, LINK_UP, up)


# ------------------------------------------------------------------------------------------------
# Revocation by the backend.


def test_a_pushed_revoke_forgets_the_user_and_nothing_else_does(cached_alice, sim):
    daemon = cached_alice
    sign_in_online(daemon, "bob", "bob-pass")
    bad = ["revoke", "revoke ", "revoke alice", "revoke alice@quorvex bob@quorvex",
           "revoke " + "a" * 4096 + "@quorvex", "revoke ../alice@quorvex"]
    for text in bad + ["revoked alice@quorvex", "REVOKE alice@quorvex"]:
        sim.push(json.dumps({"message": text}))
    sim.push(json.dumps({"message": "revoke nobody@quorvex"}))
    assert wait_for(lambda: "nobody@quorvex is not cached: nothing to forget" in daemon.log())
    log = daemon.log()
    warnings = [line for line in log.splitlines() if "pushed revoke ignored" in line]
    assert len(warnings) == len(bad)
    assert max(len(line) for line in warnings) < 4096 + 200
    assert "alice" in document("CACHE") and "sss_cache -u" not in "\n".join(daemon.commands())

    sim.push(json.dumps({"message": "revoke alice@quorvex"}))
    assert wait_for(lambda: "alice@quorvex forgotten: revoked by the backend" in daemon.log())
    # sssd's copy is expired on a thread of its own, once the module's own memory has passed.
    assert wait_for(lambda: "sss_cache -u alice@quorvex" in daemon.commands())
    cache = document("CACHE")
    assert not {"alice", "alice@quorvex_uid", str(ALICE_UID)} & set(cache)
    assert "bob" in cache and "alice" not in document("OFFLINE_SIGN_IN")
    # Not even the old password signs in offline.
    sim.stop("backend")
    assert wait_for(lambda: daemon.log().count(LINK_LOST) > 0)
    assert login("alice", PASSWORD) == DISCONNECTED
    assert login("bob", "bob-pass") == OK


def test_revocations_waiting_on_sssd_hold_back_no_pushed_leave(cached_alice, sim):
    """sssd's copies are expired on a thread of their own: with sss_cache hanging, five pushed
    revocations are carried out at once and a leave pushed behind them is too."""
    daemon = cached_alice
    users = ["alice", "bob", "carol", "dave", "erin"]
    sim.set_users({user: f"{user}-pass" for user in users})
    for user in users[1:]:
        sign_in_online(daemon, user, f"{user}-pass")
    daemon.hold_command("sss_cache")
    try:
        for user in users:
            sim.push(json.dumps({"message": f"revoke {user}@quorvex"}))
        sim.push(json.dumps({"message": "unregistered computer"}))
        assert wait_for(lambda: "zeb-agent is joined to the domain: quorvex" in
                        daemon.log().split("zeb-agent is disjoined from the domain.", 1)[-1])
        log = daemon.log()
        assert all(f"{user}@quorvex forgotten: revoked by the backend" in log for user in users)
        # At most the first expiry has started: it hangs, and nothing waits for it.
        assert len([c for c in daemon.commands() if c.startswith("sss_cache -u")]) <= 1
    finally:
        daemon.release_command("sss_cache")


# ------------------------------------------------------------------------------------------------
# Users and Forget: root's only, and never a verifier.


def test_users_and_forget_from_another_user_are_refused_and_change_nothing(cached_alice):
    caller = ("import json, socket, sys\n"
              "for request in sys.argv[1:]:\n"
              "    with socket.create_connection(('127.0.0.1', 8549), timeout=10) as sock:\n"
              "        sock.sendall(request.encode())\n"
              "        print(sock.recv(65536).decode())\n")
    out = subprocess.run([*NOBODY, "/usr/bin/python3", "-c", caller,
                          json.dumps({"type": "Users"}),
                          json.dumps({"type": "Forget", "name": ALICE})],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    assert [json.loads(line) for line in out.splitlines()] == [DENIED, DENIED]
    assert "alice" in document("CACHE")
    assert zebctl("users", prefix=NOBODY).returncode == 4


def test_an_administrator_lists_and_forgets_cached_users(cached_alice, sim):
    daemon = cached_alice
    before = int(time.time()) - 1
    sim.stop("backend")
    assert wait_for(lambda: daemon.log().count(LINK_LOST) > 0)
    for _ in range(5):
        assert login("alice", "guess") == DISCONNECTED

    listed = zebctl("users", "--json")
    assert listed.returncode == 0, listed.stderr
    [alice] = json.loads(listed.stdout)["users"]
    assert before <= alice.pop("confirmed") <= time.time()
    assert before <= alice.pop("verifier_since") <= time.time()
    assert before <= alice.pop("locked_until") - 5 * 60 <= time.time()
    assert alice == {"name": ALICE, "uid": ALICE_UID, "gid": 40000, "verifier": True, "failures": 5}
    text = zebctl("users")
    assert text.returncode == 0
    [line] = text.stdout.splitlines()
    assert line.startswith(f"{ALICE}  uid {ALICE_UID}  gid 40000  confirmed 20")
    assert "  verifier " in line and " old  failures 5  locked until 20" in line
    # Nothing of a verifier, in either form.
    verifier = document("CACHE")["alice"]
    for output in (listed.stdout, text.stdout):
        assert "$" not in output and verifier[-20:] not in output

    forgotten = zebctl("forget", ALICE)
    assert (forgotten.returncode, forgotten.stdout) == (0, "ok\n")
    assert f"{ALICE} forgotten: forgotten by an administrator" in daemon.log()
    assert wait_for(lambda: f"sss_cache -u {ALICE}" in daemon.commands())
    assert zebctl("users").stdout == "no cached users\n"
    assert zebctl("users", "--json").stdout == '{"users":[]}\n'
    assert document("CACHE") == {} and document("OFFLINE_SIGN_IN") == {}
    assert ALICE not in document("RECORD_CONFIRMATIONS")
    # A user nothing is kept about: a success that changes nothing.
    commands = len(daemon.commands())
    assert zebctl("forget", ALICE).returncode == 0
    assert len(daemon.commands()) == commands


# ------------------------------------------------------------------------------------------------
# Cached records follow the backend.


def directory_with(sim, **changes):
    """The simulator's directory with alice's record changed (or removed, with alice=None)."""
    records = []
    for record in sim.call("GET", "/directory"):
        if record["userId"] == ALICE:
            if changes.get("alice", True) is None:
                continue
            record.update(changes)
        records.append(record)
    sim.set_directory(records)


def outlive_the_setting():
    """Waits until a record confirmed now is older than USER_CACHE_SECONDS 1, counted in whole
    seconds."""
    time.sleep(2.1)


def backend_lookups(sim):
    return [r for r in sim.records("backend") if r["target"].startswith("/api/v1/users/userId/alice")]


def test_a_cached_record_follows_the_backend(daemon_factory, sim):
    daemon = daemon_factory(agent_config(sim, USER_CACHE_SECONDS=1)).start()
    sim.wait_link(messages=1)
    assert lookup("alice")["status"]["uid"]["id"] == ALICE_UID
    assert len(backend_lookups(sim)) == 1

    # Within the setting, answered from memory alone.
    assert lookup("alice")["status"]["uid"]["id"] == ALICE_UID
    assert len(backend_lookups(sim)) == 1

    # Older than the setting: still answered at once from memory, and refreshed behind it.
    directory_with(sim, uid={"id": 50777})
    outlive_the_setting()
    assert lookup("alice")["status"]["uid"]["id"] == ALICE_UID
    assert wait_for(lambda: f"the backend changed the uid of {ALICE} from {ALICE_UID} to 50777" in daemon.log())
    assert lookup("alice")["status"]["uid"]["id"] == 50777
    assert request({"type": "Lookup", "uid": "50777"})["status"]["userId"] == ALICE

    # A backend that hangs or answers with another user's record changes nothing and holds
    # no look-up back.
    sim.fault("backend", "GET", "/api/v1/users/userId/alice", action="hang", times=1)
    outlive_the_setting()
    asked = len(backend_lookups(sim))
    assert lookup("alice")["status"]["uid"]["id"] == 50777
    assert wait_for(lambda: len(backend_lookups(sim)) > asked)
    assert lookup("alice")["status"]["uid"]["id"] == 50777
    assert wait_for(lambda: "alice@quorvex failed: timeout" in daemon.log(), timeout=15)
    mallory = {"userId": "mallory@quorvex", "uid": {"id": 50777}}
    sim.fault("backend", "GET", "/api/v1/users/userId/alice", status=200, body=mallory, times=1)
    outlive_the_setting()
    assert lookup("alice")["status"]["uid"]["id"] == 50777
    assert wait_for(lambda: f"the backend's record for {ALICE} is not used" in daemon.log())
    assert lookup("alice")["status"]["uid"]["id"] == 50777

    # Gone from the backend: forgotten, and then not found. The look-up just above found the
    # record still due (a refused answer confirms nothing) and had it asked once more; that
    # answer comes from the directory as it stands until then.
    outlive_the_setting()
    directory_with(sim, alice=None)
    outlive_the_setting()
    assert lookup("alice")["status"]["uid"]["id"] == 50777
    assert wait_for(lambda: f"{ALICE} forgotten: not found at the backend" in daemon.log())
    assert lookup("alice") == {"status": False, "status_description": "Not Found"}
    assert "alice@quorvex_uid" not in document("CACHE")


# ------------------------------------------------------------------------------------------------
# The stored layout.


def test_a_store_of_the_earlier_layout_is_read_and_rewritten(daemon_factory, sim):
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)
    tokens = document("JOIN_TOKENS")
    daemon.stop()
    with sqlite3.connect(DATABASE_PATH) as db:
        db.execute("DELETE FROM JsonEntry WHERE Name = 'JOINED_SINCE'")
        db.execute("UPDATE JsonEntry SET JsonDocument = ? WHERE Name = 'JOIN_TOKENS'",
                   (json.dumps({**tokens, "JOINED_SINCE": 1700000000}, separators=(",", ":")),))
    daemon_factory().start()
    assert document("JOIN_TOKENS") == tokens
    assert document("JOINED_SINCE") == 1700000000
    status = zebctl("status", "--json")
    assert json.loads(status.stdout)["joined_since"] == 1700000000
