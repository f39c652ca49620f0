"""A store that cannot be written (a full disk, a file system turned read-only): every reply is as
before, what failed is said once per episode and per thing not stored, zebctl status shows it,
and the documents catch up without a restart once the store can be written again."""
import json
import os
import subprocess
import time

import pytest

from conftest import ZEBCTL, agent_config
from zeb import AGENT_DIR, request, stored_document, wait_for

FULL = "database statement failed: database or disk is full"
READ_ONLY = "database statement failed: unable to open database file"
EPISODE = "the store cannot be written: "
LINK_LOST = "(onRead) ec == "


@pytest.fixture
def small_store(clean_etc):
    """/etc/zeb-agent on a file system of its own, small enough to fill."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", str(AGENT_DIR)], check=True)
    yield AGENT_DIR
    # The tmpfs, and a bind mount of it a test made.
    while os.path.ismount(AGENT_DIR):
        subprocess.run(["umount", "-l", str(AGENT_DIR)], check=True)


def fill(folder):
    """Writes to a file in folder until no space is left."""
    with open(folder / "filler", "wb") as out:
        try:
            while True:
                out.write(b"\0" * 65536)
                out.flush()
        except OSError:
            pass


def make_read_only(folder):
    """The folder turned read-only under the running daemon (a bind mount of itself, read-only:
    files it holds open stay open)."""
    subprocess.run(["mount", "--bind", str(folder), str(folder)], check=True)
    subprocess.run(["mount", "-o", "remount,ro,bind", str(folder)], check=True)


def make_full(folder):
    fill(folder)


def make_writable(folder):
    filler = folder / "filler"
    if filler.exists():
        filler.unlink()
    else:
        subprocess.run(["mount", "-o", "remount,rw,bind", str(folder)], check=True)


def status():
    result = subprocess.run([str(ZEBCTL), "status"], capture_output=True, text=True, timeout=60)
    return dict(line.split(":", 1) for line in result.stdout.splitlines())


def document(name):
    text = stored_document(name)
    return json.loads(text) if text else {}


@pytest.mark.parametrize("break_store, reason", [(make_full, FULL), (make_read_only, READ_ONLY)],
                         ids=["full", "read-only"])
def test_a_store_that_cannot_be_written_is_told_truthfully(small_store, daemon_factory, sim, break_store,
                                                           reason):
    daemon = daemon_factory(agent_config(sim, LOGGING_FILE=False, LOGGING_STDOUT=True)).start()
    sim.wait_link(messages=1)
    log = daemon.stdout
    break_store(small_store)

    # What each write was for, the reply it is given all the same, and what is said of it.
    rows = [
        ("record and confirmation of a look-up",
         lambda: request({"type": "Lookup", "name": "bob"})["status"]["uid"]["id"], 50102,
         # The record and its confirmation are one change.
         ["record of bob@quorvex not stored: " + reason]),
        ("verifier of an online sign-in",
         lambda: request({"type": "Login", "username": "alice", "password": "alice-pass"}), {"status": True},
         ["offline verifier for alice not stored: " + reason]),
        ("configuration and tokens of a join",
         lambda: request({"type": "Join", "domain": "corp", "username": "join_admin",
                          "password": "plumbo8806%"})["status"], False, []),
    ]
    for name, act, reply, said in rows:
        assert act() == reply, name
        for line in said:
            assert wait_for(lambda: line in log()), (name, line)
    assert json.loads((small_store / "zeb-agent.cfg").read_text())["DOMAIN"] == "quorvex"
    assert "verifier stored for alice" not in log()

    lost = log().count(LINK_LOST)
    sim.stop("backend")
    assert wait_for(lambda: log().count(LINK_LOST) > lost)
    # Kept in memory: the verifier made while the store failed signs in offline.
    assert request({"type": "Login", "username": "alice", "password": "wrong"})["status"] is False
    assert wait_for(lambda: "failed offline sign-in of alice not stored: " + reason in log())
    assert request({"type": "Login", "username": "alice", "password": "alice-pass"}) == {"status": True}

    assert log().count(EPISODE) == 1
    store_line = status()["store"].strip()
    assert store_line.startswith("not writable since 20") and store_line.endswith(": " + reason)
    assert "alice" not in document("CACHE")

    # Writable again: the next write stores it all, without a restart.
    make_writable(small_store)
    assert request({"type": "Login", "username": "alice", "password": "wrong"})["status"] is False
    assert wait_for(lambda: "the store can be written again" in log())
    assert status()["store"].strip() == "writable"
    assert "alice" in document("CACHE") and "bob@quorvex_uid" in document("CACHE")
    assert "bob@quorvex" in document("RECORD_CONFIRMATIONS")
    assert document("OFFLINE_SIGN_IN")["alice"]["failures"] == 1
    assert daemon.alive()


def test_a_full_log_folder_is_said_once_and_holds_nothing_up(daemon_factory, sim, clean_etc):
    logs = AGENT_DIR / "logs"
    logs.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(logs)], check=True)
    try:
        daemon = daemon_factory(agent_config(sim)).start()
        sim.wait_link(messages=1)
        fill(logs)
        for _ in range(300):
            assert request({"type": "Lookup", "name": "alice"})["status"]["uid"]["id"] == 50101
        assert request({"type": "Login", "username": "alice", "password": "alice-pass"}) == {"status": True}
        said = "the log file /etc/zeb-agent/logs/zeb-agent.log cannot be written: No space left on device"
        assert wait_for(lambda: said in daemon.stderr())
        assert daemon.stderr().count("cannot be written") == 1

        (logs / "filler").unlink()
        assert request({"type": "Lookup", "name": "alice"})["status"]["uid"]["id"] == 50101
        assert wait_for(lambda: "zeb-agent.log is written again" in daemon.stderr())
        assert wait_for(lambda: "zeb-agent finished looking up username or uid" in daemon.log()[-4096:])
        assert daemon.alive()
        daemon.stop()
    finally:
        subprocess.run(["umount", "-l", str(logs)], check=False)


def test_a_leave_takes_effect_at_once_and_reaches_the_store_by_itself(small_store, daemon_factory, sim):
    """The backend pushes the leave while the store and the configuration cannot be written: the
    machine is not joined and the old password is refused offline at once; once space is freed,
    with nothing sent to the daemon, the store and the configuration say "not joined" within 15 s,
    with no verifier, and a restart comes back not joined."""
    daemon = daemon_factory(agent_config(sim, AUTO_JOIN=False, LOGGING_FILE=False,
                                         LOGGING_STDOUT=True)).start()
    log = daemon.stdout
    assert request({"type": "Join", "domain": "quorvex", "username": "join_admin",
                    "password": "plumbo8806%"}) == {"status": True}
    sim.wait_link(messages=1)
    assert request({"type": "Login", "username": "alice", "password": "alice-pass"}) == {"status": True}
    assert wait_for(lambda: "offline verifier stored for alice" in log())
    assert "alice" in document("CACHE")

    make_full(small_store)
    sim.push(json.dumps({"message": "unregistered computer"}))
    assert wait_for(lambda: "zeb-agent is disjoined from the domain." in log())
    state = request({"type": "Status"})
    assert state["joined"] is False and state["domain"] == ""
    # The configuration may have found room the store's failed transaction gave back.
    assert {"JOIN_TOKENS", "CACHE"} <= set(state["store_pending"])
    assert "the leave is not in the store yet: " + FULL in log()
    lost = log().count(LINK_LOST)
    sim.stop("backend")
    assert wait_for(lambda: log().count(LINK_LOST) > lost)
    assert request({"type": "Login", "username": "alice", "password": "alice-pass"}) == {
        "status": False, "status_description": "networkDisconnected"}
    # The store still says joined: nothing of it was written.
    assert document("JOIN_TOKENS") and "alice" in document("CACHE")

    make_writable(small_store)
    assert wait_for(lambda: document("JOIN_TOKENS") == {} and document("CACHE") == {}, timeout=15)
    assert json.loads((small_store / "zeb-agent.cfg").read_text())["DOMAIN"] == ""
    assert document("OFFLINE_SIGN_IN") == {} and document("LOGIN_TOKENS") == {}
    assert wait_for(lambda: request({"type": "Status"})["store_pending"] == [])
    daemon.stop()

    again = daemon_factory().start()
    assert wait_for(lambda: "zeb-agent is not joined" in again.stdout())
    assert request({"type": "Status"})["joined"] is False
