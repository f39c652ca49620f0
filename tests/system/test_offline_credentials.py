"""Offline sign-in without side doors: guesses are limited and the limit survives a restart,
verifiers age out, a leave forgets everything, look-ups never hand out anything but a user
record, made-up names leave nothing behind, and one local user cannot flood the sign-in."""
import json
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import agent_config, link_down
from zeb import PORT, config, request, sign_in_online, stored_document, wait_for

PASSWORD = "alice-pass"
DISCONNECTED = {"status": False, "status_description": "networkDisconnected"}
OK = {"status": True}


def login(user, password):
    return request({"type": "Login", "username": user, "password": password})


def refusals(daemon, reason):
    return daemon.log().count(f"refused: {reason}")


@pytest.fixture
def users(sim):
    sim.set_users({"alice": PASSWORD, "bob": "bob-pass", "51001": "digits-pass"})


def offline_after_sign_in(daemon_factory, sim, **settings):
    """A linked daemon with the settings, alice signed in online, then the link lost."""
    daemon = daemon_factory(agent_config(sim, **settings)).start()
    sim.wait_link(messages=1)
    sign_in_online(daemon, "alice", PASSWORD)
    link_down(sim, daemon)
    return daemon


def test_guessing_locks_out_and_the_lock_out_survives_a_restart(daemon_factory, sim, users):
    daemon = offline_after_sign_in(daemon_factory, sim, OFFLINE_FAILED_LOGIN_DELAY_MINUTES=0.1)
    assert login("alice", PASSWORD) == OK
    for _ in range(5):
        assert login("alice", "guess") == DISCONNECTED
    last_failure = time.monotonic()
    assert refusals(daemon, "wrong password") == 5
    assert login("alice", PASSWORD) == DISCONNECTED
    assert refusals(daemon, "locked out after too many failed offline sign-ins") == 1

    daemon.stop()
    restarted = daemon_factory().start()
    assert login("alice", PASSWORD) == DISCONNECTED
    assert "offline sign-in of alice refused: locked out" in restarted.log()
    # The delay (6 s) runs from the last failure; then the right password is taken again and
    # the count starts over.
    time.sleep(max(0.0, last_failure + 6.5 - time.monotonic()))
    assert login("alice", PASSWORD) == OK
    for _ in range(4):
        assert login("alice", "guess") == DISCONNECTED
    assert login("alice", PASSWORD) == OK
    assert json.loads(stored_document("OFFLINE_SIGN_IN"))["alice"]["failures"] == 0


def test_expired_verifier_is_refused(daemon_factory, sim, users):
    # A hundred-thousandth of a day is about a second.
    daemon = offline_after_sign_in(daemon_factory, sim, OFFLINE_CREDENTIALS_EXPIRATION_DAYS=0.00001)
    time.sleep(1.5)
    assert login("alice", PASSWORD) == DISCONNECTED
    assert "offline sign-in of alice refused: the offline credentials have expired" in daemon.log()


@pytest.mark.parametrize("text", ["[1,2]", '{"alice":{"failures":"many","lastFailure":0}}', "7"],
                         ids=["array", "mistyped", "number"])
def test_corrupt_records_count_as_no_failures_and_are_rewritten(daemon_factory, sim, users, text):
    daemon = offline_after_sign_in(daemon_factory, sim)
    daemon.stop()
    with sqlite3.connect("/etc/zeb-agent/zeb-agent.db") as db:
        db.execute("INSERT OR REPLACE INTO JsonEntry VALUES ('OFFLINE_SIGN_IN', ?)", (text,))
    restarted = daemon_factory().start()
    assert login("alice", PASSWORD) == OK
    assert restarted.log().count("unreadable entries; counted as no failures") == 1
    stored = json.loads(stored_document("OFFLINE_SIGN_IN"))
    assert isinstance(stored, dict) and stored.get("alice", {"failures": 0})["failures"] == 0


def test_a_leave_forgets_the_offline_credentials(daemon_factory, sim, users):
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)
    sign_in_online(daemon, "alice", PASSWORD)
    sim.push('{"message":"unregistered computer"}')
    assert wait_for(lambda: stored_document("CACHE") is None and stored_document("OFFLINE_SIGN_IN") is None)
    settings = config()
    assert request({"type": "Join", "domain": "quorvex", "username": settings.get("AUTO_JOIN_USERNAME", "join_admin"),
                    "password": settings.get("AUTO_JOIN_PASSWORD", "plumbo8806%")}) == OK
    sim.wait_link(messages=0, timeout=20)
    sign_in_online(daemon, "bob", "bob-pass")
    assert "alice" not in json.loads(stored_document("CACHE"))
    link_down(sim, daemon)
    assert login("alice", PASSWORD) == DISCONNECTED
    assert login("bob", "bob-pass") == OK


@pytest.mark.parametrize("message, expected", [
    ({"name": "x", "uid": "alice"}, None),
    ({"uid": "alice"}, "invalid uid"),
    ({"uid": 50101}, "invalid uid"),
    ({"uid": ""}, "invalid uid"),
    ({"name": 5}, "invalid user name"),
    ({"name": ["alice"]}, "invalid user name"),
    ({"name": ""}, "invalid user name"),
    ({"uid": "51001"}, "uid not available in cache"),
    ({"name": "alice_uid"}, None),
], ids=["name-before-uid", "uid-a-name", "uid-a-number", "uid-empty", "name-a-number", "name-a-list",
        "name-empty", "uid-a-numeric-users-key", "name-a-uid-key"])
def test_crafted_look_ups_give_a_user_record_or_nothing(daemon_factory, sim, users, message, expected):
    daemon = offline_after_sign_in(daemon_factory, sim)
    reply = request(dict(message, type="Lookup"))
    verifier = json.loads(stored_document("CACHE"))["alice"]
    assert verifier not in json.dumps(reply)
    if expected is None:
        # The name decides, and a name that is also a cache key of another kind is just a name:
        # a made-up record.
        assert reply["status"]["userId"] == message["name"] + "@quorvex"
    else:
        assert reply == {"status": False, "status_description": expected}
    assert daemon.alive()


def test_made_up_names_leave_nothing_behind(daemon_factory, sim, users):
    offline_after_sign_in(daemon_factory, sim)
    before = stored_document("CACHE")
    uids = [request({"type": "Lookup", "name": f"invented{i}"})["status"]["uid"]["id"] for i in range(300)]
    assert all(50001 <= uid <= 60000 for uid in uids)
    assert stored_document("CACHE") == before
    assert stored_document("OFFLINE_SIGN_IN") is not None
    assert "invented" not in stored_document("OFFLINE_SIGN_IN")


SIGN_INS_AS_NOBODY = """
import json, socket, sys
for _ in range(8):
    with socket.create_connection(("127.0.0.1", %d), timeout=30) as conn:
        conn.sendall(json.dumps({"type": "Login", "username": "alice", "password": "guess"}).encode())
        print(json.loads(conn.recv(4096))["status_description"], flush=True)
"""


def test_an_unprivileged_callers_sign_ins_are_limited_in_rate(daemon_factory, sim, users):
    daemon = offline_after_sign_in(daemon_factory, sim, OFFLINE_FAILED_LOGIN_ATTEMPTS=0)
    result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                             "-c", SIGN_INS_AS_NOBODY % PORT], capture_output=True, text=True, timeout=120)
    assert result.stdout.split("\n")[:8] == ["networkDisconnected"] * 5 + ["too many sign-in attempts"] * 3
    assert daemon.log().count("too many sign-in requests from uid 65534") == 1
    # Root's sign-ins are not held back by it.
    assert login("alice", PASSWORD) == OK
