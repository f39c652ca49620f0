"""Sign-in, sign-out, sessions and look-ups against the simulated identity server and backend,
online and from the offline cache."""
import json
import shutil
import sqlite3
import subprocess
from pathlib import Path
from urllib.parse import parse_qsl

import pytest

from conftest import link_down
from control import header
from zeb import config, request, sign_in_online, stored_document, wait_for

PASSWORD = "p a&ss=%1+ü"


def login(user, password):
    return request({"type": "Login", "username": user, "password": password})


def cache():
    text = stored_document("CACHE")
    return json.loads(text) if text else {}


def records(sim, server, path):
    return [r for r in sim.records(server) if r["path"] == path]


def grants(sim):
    """The requests the identity server's token endpoint received."""
    return records(sim, "identity", sim.token_path)


@pytest.fixture
def online(linked, sim):
    """A linked daemon (conftest), the identity users these tests sign in, and the computer's
    id as daemon.computer."""
    sim.set_users({"alice": PASSWORD, "bob": "bob-pass", "alice@quorvex": PASSWORD,
                   "carol": {"password": "carol-pass", "state": "temporarily_disabled"}})
    linked.computer = json.loads(stored_document("JOIN_TOKENS"))["JOIN_TOKEN"]
    return linked


def test_online_sign_in(online, sim):
    assert login("alice", PASSWORD) == {"status": True}
    [grant] = grants(sim)
    assert grant["body"] == ("client_id=zeb-agent&grant_type=password&username=alice"
                             "&password=p%20a%26ss%3D%251%2B%C3%BC")
    assert dict(parse_qsl(grant["body"])) == {"client_id": "zeb-agent", "grant_type": "password",
                                             "username": "alice", "password": PASSWORD}
    assert header(grant, "Host") == "127.0.0.1"
    assert header(grant, "Content-Type") == "application/x-www-form-urlencoded"
    [identity_token] = sim.tokens()["identity"]
    [auth] = records(sim, "backend", "/api/v1/auth")
    assert header(auth, "Authorization") == f"Bearer {identity_token}"
    assert auth["body"] == json.dumps({"computerId": online.computer}, separators=(",", ":"))
    # Made after the reply.
    assert wait_for(lambda: "alice" in cache())
    verifier = cache()["alice"]
    assert verifier.startswith("$") and len(verifier) > 40
    [session] = sim.tokens()["backend"]

    assert request({"type": "Logout"}) == {"status": True}
    [logout] = records(sim, "backend", "/api/v1/auth/logout")
    assert header(logout, "Authorization") == f"Bearer {session['access_token']}"

    secrets = [PASSWORD, "p%20a%26ss", identity_token, session["access_token"], session["refresh_token"],
               verifier, online.computer]
    for secret in secrets:
        assert secret not in online.log()
        assert secret not in online.stdout()


@pytest.mark.parametrize("user, password, check", [
    ("alice", "wrong", lambda d: json.loads(d)["error"] == "invalid_grant"),
    ("nobody", "x", lambda d: json.loads(d)["error"] == "invalid_grant"),
    ("carol", "carol-pass", lambda d: d == "exceedMaxLoginCount"),
    ("../etc", "x", lambda d: d == "invalid user name"),
    ("-alice", "x", lambda d: d == "invalid user name"),
], ids=["wrong-password", "unknown-user", "temporarily-disabled", "path-name", "option-name"])
def test_refused_sign_in(online, sim, user, password, check):
    reply = login(user, password)
    assert reply["status"] is False and check(reply["status_description"]), reply
    assert wait_for(lambda: "LoginHandler failed. Error : " in online.log())
    if reply["status_description"] == "invalid user name":
        assert grants(sim) == []


@pytest.mark.parametrize("missing", ["username", "password"])
def test_sign_in_without_a_member_names_it(online, missing):
    message = {"type": "Login", "username": "alice", "password": PASSWORD}
    del message[missing]
    reply = request(message)
    assert reply["status"] is False and missing in reply["status_description"]


@pytest.mark.parametrize("user, password, expected", [
    ("alice", PASSWORD, {"status": True}),
    ("alice", "wrong", {"status": False, "status_description": "networkDisconnected"}),
    ("bob", "bob-pass", {"status": False, "status_description": "networkDisconnected"}),
], ids=["right", "wrong", "never-seen"])
def test_sign_in_while_the_link_is_down(online, sim, user, password, expected):
    assert login("alice", PASSWORD) == {"status": True}
    link_down(sim, online)
    sim.clear()
    assert login(user, password) == expected
    assert grants(sim) == []


def restarted_after_sign_in(online, daemon_factory, sim, **settings):
    """Signs alice in, then restarts the daemon with other settings; returns it once its link is
    up and reported."""
    sign_in_online(online, "alice", PASSWORD)
    online.stop()
    daemon = daemon_factory(dict(config(), **settings)).start()
    sim.wait_link(messages=0)
    assert wait_for(lambda: "setServerConnected called" in daemon.log())
    return daemon


def test_unresolvable_identity_server_falls_back_to_the_cache(online, daemon_factory, sim):
    daemon = restarted_after_sign_in(online, daemon_factory, sim, KEYCLOAK_SERVER_IP="no-such-host.invalid")
    assert login("alice", PASSWORD) == {"status": True}
    assert "network is offline. Trying logging-in using cache" in daemon.log()
    assert login("alice", "wrong") == {"status": False, "status_description": "networkDisconnected"}


def test_refusing_identity_server_fails_without_the_cache(online, daemon_factory, sim):
    daemon = restarted_after_sign_in(online, daemon_factory, sim, KEYCLOAK_SERVER_PORT="8444")
    reply = login("alice", PASSWORD)
    assert reply["status"] is False and "refused" in reply["status_description"]
    assert "Trying logging-in using cache" not in daemon.log()


def test_offline_sign_in_is_repeated_when_the_link_comes_back(online, sim):
    assert login("alice", PASSWORD) == {"status": True}
    link_down(sim, online)
    assert login("alice", PASSWORD) == {"status": True}
    sim.clear()
    sim.start("backend")
    sim.wait_records("identity", count=1, match=lambda r: r["path"] == sim.token_path, timeout=20)
    sim.wait_records("backend", count=1, match=lambda r: r["path"] == "/api/v1/auth")
    # Signed in online now: the next link does not repeat it again.
    sim.clear()
    sim.close_links()
    [hello] = sim.wait_link()["messages"]
    assert json.loads(hello["data"])["user"] == "alice"
    assert grants(sim) == []


def test_nothing_is_repeated_after_sign_out(online, sim):
    assert login("alice", PASSWORD) == {"status": True}
    link_down(sim, online)
    assert login("alice", PASSWORD) == {"status": True}
    assert request({"type": "Logout"})["status"] is False  # the backend is down
    sim.clear()
    sim.start("backend")
    sim.wait_link(timeout=20)
    assert wait_for(lambda: online.log().count("onConnected returned") >= 2)
    assert grants(sim) == []


def test_online_look_ups(online, sim):
    reply = request({"type": "Lookup", "name": "alice"})
    record = reply["status"]
    assert record["userId"] == "alice@quorvex" and record["uid"]["id"] == 50101
    assert record["gid"] == 40000 and record["domain"] == "quorvex"
    [get] = [r for r in sim.records("backend") if r["target"].startswith("/api/v1/users/userId/")]
    assert get["target"] == "/api/v1/users/userId/alice%40quorvex"
    assert header(get, "Authorization") == f"Bearer {online.computer}"
    by_uid = request({"type": "Lookup", "uid": "50102"})["status"]
    assert by_uid["userId"] == "bob@quorvex"
    assert [r["target"] for r in sim.records("backend") if r["target"].startswith("/api/v1/users/uid/")] == [
        "/api/v1/users/uid/50102"]
    # What the backend says of domain and gid is replaced.
    sim.fault("backend", "GET", "/api/v1/users/", status=200,
              body={"userId": "eve@quorvex", "uid": {"id": 50200}, "gid": 5, "domain": "other", "shell": "/bin/zsh"})
    eve = request({"type": "Lookup", "name": "eve"})["status"]
    assert (eve["gid"], eve["domain"], eve["shell"]) == (40000, "quorvex", "/bin/zsh")
    assert cache()["eve@quorvex_uid"] == "50200" and cache()["50200"] == "eve@quorvex"


@pytest.mark.parametrize("message", [{"name": "quorvex"}, {"uid": "40000"}])
def test_domain_group_is_answered_without_traffic(online, sim, message):
    sim.clear()
    assert request(dict(message, type="Lookup")) == {"status": {"domain": "quorvex", "gid": 40000}}
    assert [r for r in sim.records("backend") if r["path"].startswith("/api/v1/users")] == []


@pytest.mark.parametrize("message, text", [
    ({"name": "../../etc"}, "invalid user name"), ({"name": "a b"}, "invalid user name"),
    ({"uid": "12a"}, "invalid uid"), ({"uid": "99999999999"}, "invalid uid"), ({"uid": "../1"}, "invalid uid"),
    ({}, "a look-up needs"),
])
def test_bad_look_ups_are_refused_before_any_request(online, sim, message, text):
    sim.clear()
    reply = request(dict(message, type="Lookup"))
    assert reply["status"] is False and text in reply["status_description"]
    assert [r for r in sim.records("backend") if r["path"].startswith("/api/v1/users")] == []


def test_offline_look_ups_give_stable_unique_uids(online, daemon_factory, sim):
    link_down(sim, online)
    first = request({"type": "Lookup", "name": "zed"})["status"]
    again = request({"type": "Lookup", "name": "zed@quorvex"})["status"]
    other = request({"type": "Lookup", "name": "yan"})["status"]
    assert first == again == {"userId": "zed@quorvex", "uid": {"id": first["uid"]["id"]}, "domain": "quorvex", "gid": 40000}
    assert 50001 <= first["uid"]["id"] <= 60000 and 50001 <= other["uid"]["id"] <= 60000
    assert other["uid"]["id"] != first["uid"]["id"]
    # Made up, not kept: nothing to find by uid, and nothing stored.
    for made_up in (first, other):
        assert request({"type": "Lookup", "uid": str(made_up["uid"]["id"])}) == {
            "status": False, "status_description": "uid not available in cache"}
    assert "zed" not in (stored_document("CACHE") or "")
    online.stop()
    restarted = daemon_factory().start()
    assert request({"type": "Lookup", "name": "zed"})["status"] == first
    assert restarted.alive()


def test_corrupt_cache_at_start_is_logged_and_replaced(online, daemon_factory):
    online.stop()
    with sqlite3.connect("/etc/zeb-agent/zeb-agent.db") as db:
        db.execute("INSERT OR REPLACE INTO JsonEntry VALUES ('CACHE', '{broken')")
    restarted = daemon_factory().start()
    assert wait_for(lambda: "the offline cache could not be read, starting without it: " in restarted.log())
    assert request({"type": "Lookup", "name": "alice"})["status"]["userId"] == "alice@quorvex"
    assert json.loads(stored_document("CACHE"))["alice@quorvex_uid"] == "50101"
    assert restarted.alive()


def test_open_session_with_nobody_signed_in(online):
    assert request({"type": "OpenSession"}) == {"status": False}
    assert not any(c.startswith(("usermod", "chown")) for c in online.commands())


@pytest.mark.parametrize("owner, chown", [(0, True), (50101, False)], ids=["root-owned", "already-owned"])
def test_open_session_prepares_group_and_home(online, owner, chown):
    assert login("alice@quorvex", PASSWORD) == {"status": True}
    assert request({"type": "Lookup", "name": "alice@quorvex"})["status"]["uid"]["id"] == 50101
    home = Path("/home/alice@quorvex")
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir()
    subprocess.run(["chown", f"{owner}:{owner}", str(home)], check=True)
    assert request({"type": "OpenSession"}) == {"status": True}
    expected = ["usermod -aG quorvex alice@quorvex"] + (
        ["chown -R +50101:+40000 /home/alice@quorvex"] if chown else [])
    assert [c for c in online.commands() if c.startswith(("usermod", "chown"))] == expected
    assert wait_for(lambda: "Session Opened for alice@quorvex" in online.log())


def test_leave_clears_tokens_and_cache(online, sim):
    sign_in_online(online, "alice", PASSWORD)
    assert stored_document("CACHE") is not None
    sim.push('{"message":"unregistered computer"}')
    assert wait_for(lambda: stored_document("CACHE") is None)
    assert stored_document("LOGIN_TOKENS") is None


def test_user_the_backend_does_not_know_is_not_made_up(online, sim):
    reply = request({"type": "Lookup", "name": "zed"})
    assert reply == {"status": False, "status_description": "Not Found"}
    assert "zed@quorvex_uid" not in cache()
    # Only an unreachable backend leads to the cache.
    sim.fault("backend", "GET", "/api/v1/users/", status=503, times=None)
    assert request({"type": "Lookup", "name": "zed"})["status"]["userId"] == "zed@quorvex"
