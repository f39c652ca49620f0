"""Joining and leaving the domain against the simulated backend, and the host files a join
rewrites."""
import json
import os
import sqlite3
import stat
import threading
import time
from pathlib import Path

import pytest

from conftest import agent_config
from control import header
from zeb import DATABASE_PATH, config, request, sign_in_online, stored_document, wait_for

SSSD = Path("/etc/sssd/sssd.conf")
POLKIT = Path("/etc/polkit-1/localauthority.conf.d/99-zeb.conf")
GROUP = Path("/etc/group")
GDM3 = Path("/etc/gdm3/daemon.conf")


def sssd_text(domain):
    return (
        f"[sssd]\nreconnection_retries = 3\ndomains = {domain}\nconfig_file_version = 2\n"
        f"services = nss, pam\n\n[domain/{domain}]\nid_provider = proxy\nproxy_lib_name = zeb\n"
        'pwfield = "*"\ndefault_shell = /bin/bash\nuse_fully_qualified_names = true\n'
        "cache_credentials = true\nfull_name_format = %1$s\nauth_provider = proxy\n"
        "proxy_pam_target = zeb_pam"
    )


def join_records(sim):
    return [r for r in sim.records("backend") if r["path"] == "/api/v1/join/computer"]


def join(domain="corp", username="join_admin", password="plumbo8806%"):
    return request({"type": "Join", "domain": domain, "username": username, "password": password})


def joined_agent(daemon_factory, sim, **overrides):
    """A running daemon that joined "quorvex" at start."""
    daemon = daemon_factory(agent_config(sim, **overrides)).start()
    assert stored_document("JOIN_TOKENS") is not None, daemon.log()
    return daemon


def test_auto_join_at_start_with_configured_credentials(daemon_factory, sim, host_dirs):
    sim.set_admins({"site-admin": "Wh1te space & 100%"})
    started = int(time.time())
    daemon = daemon_factory(agent_config(sim, AUTO_JOIN_DOMAIN="corp", AUTO_JOIN_USERNAME="site-admin",
                                         AUTO_JOIN_PASSWORD="Wh1te space & 100%")).start()
    [record] = join_records(sim)
    assert (record["method"], record["target"]) == ("POST", "/api/v1/join/computer")
    assert header(record, "Host") == "127.0.0.1"
    assert header(record, "Content-Type") == "application/json"
    assert int(header(record, "Content-Length")) == len(record["body"].encode())
    machine_id = Path("/etc/machine-id").read_text()[:32]
    assert record["body"] == json.dumps(
        {"id": "site-admin", "password": "Wh1te space & 100%",
         "postComputer": {"agentVersion": "-", "architecture": "-", "hostname": os.uname().nodename,
                          "os": "Varonix", "systemUuid": machine_id}},
        separators=(",", ":"))

    [computer] = sim.computers()
    tokens = json.loads(stored_document("JOIN_TOKENS"))
    assert tokens == {"JOIN_GROUP_TOKEN": computer["policyGroup"]["id"], "JOIN_TOKEN": computer["id"]}
    # The time of the join is a document of its own, in seconds since the epoch.
    assert started <= json.loads(stored_document("JOINED_SINCE")) <= time.time()
    assert config()["DOMAIN"] == "corp"
    log = daemon.log()
    for line in ("(onStart) zeb-agent is not joined", "(onStart) auto-join is enabled",
                 "zeb-agent is joining to the domain: corp with username: site-admin",
                 "zeb-agent is joined to the domain: corp",
                 "zeb-agent is connecting to a websocket"):
        assert line in log
    assert "Wh1te" not in log
    # Joined before the first local request is served.
    assert log.index("zeb-agent is joined") < log.index("BoostService Session received")


def test_join_creates_a_missing_polkit_rules_folder(daemon_factory, sim, host_dirs):
    folder = POLKIT.parent
    POLKIT.unlink(missing_ok=True)
    folder.rmdir()
    old = os.umask(0o077)  # the daemon inherits it
    try:
        daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
        assert join("corp") == {"status": True}
    finally:
        os.umask(old)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o755
    assert POLKIT.read_text() == "[Configuration]\nAdminIdentities=unix-group:corp\n"


def test_join_writes_the_host_files(daemon_factory, sim, host_dirs):
    GDM3.write_text("# GDM configuration storage\n\n[daemon]\nWaylandEnable=false\n\n[security]\n")
    daemon = daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    assert join("corp") == {"status": True}
    assert SSSD.read_text() == sssd_text("corp")
    assert stat.S_IMODE(SSSD.stat().st_mode) == 0o600
    assert POLKIT.read_text() == "[Configuration]\nAdminIdentities=unix-group:corp\n"
    assert GROUP.read_text().endswith("\ncorp:x:40000:\n")
    assert GDM3.read_text() == (
        "# GDM configuration storage\n\n[daemon]\nInitialSetupEnable = false\nWaylandEnable=false\n\n[security]\n")
    assert not Path("/etc/gdm3/daemon.conf.temp").exists()
    assert daemon.commands() == [
        "pam-auth-update --enable mkhomedir",  # at start
        "pam-auth-update --enable mkhomedir",
        "sss_cache -E",
        "systemctl restart sssd",
    ]


@pytest.mark.parametrize("gdm3", [None, "[daemon]\n#InitialSetupEnable=false\n"], ids=["no-file", "in-a-comment"])
def test_gdm3_left_alone(daemon_factory, sim, host_dirs, gdm3):
    if gdm3 is not None:
        GDM3.write_text(gdm3)
    daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    assert join("corp") == {"status": True}
    assert (GDM3.read_text() if GDM3.exists() else None) == gdm3
    assert not Path("/etc/gdm3/daemon.conf.temp").exists()


def test_second_join_to_another_domain(daemon_factory, sim, host_dirs):
    daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    assert join("corp") == {"status": True}
    assert join("corp") == {"status": True}
    assert join("other") == {"status": True}
    assert SSSD.read_text() == sssd_text("other")
    assert POLKIT.read_text() == "[Configuration]\nAdminIdentities=unix-group:other\n"
    group = GROUP.read_text()
    assert group.count("corp:x:40000:") == 1 and group.endswith("\ncorp:x:40000:\nother:x:40000:\n")
    assert config()["DOMAIN"] == "other"


FAILURES = [
    ("unauthorized", lambda sim: sim.set_admins({"join_admin": "another"}), "Unauthorized"),
    ("null-computer", lambda sim: sim.fault("backend", "POST", "/api/v1/join/computer", status=200,
                                            body={"getComputer": None}),
     "Join Failed. Please check ID and Password."),
    ("missing-computer", lambda sim: sim.fault("backend", "POST", "/api/v1/join/computer", status=200, body={}),
     "Join Failed. Please check ID and Password."),
    ("numeric-id", lambda sim: sim.fault("backend", "POST", "/api/v1/join/computer", status=200,
                                         body={"getComputer": {"id": 7, "policyGroup": {"id": "g"}}}), "type"),
    ("server-error", lambda sim: sim.fault("backend", "POST", "/api/v1/join/computer", status=500, body="boom"),
     "Internal Server Error"),
    ("not-json", lambda sim: sim.fault("backend", "POST", "/api/v1/join/computer", status=200, body="<html>"),
     "parse"),
    ("backend-down", lambda sim: sim.stop("backend"), "Connection refused"),
    ("backend-hangs", lambda sim: sim.fault("backend", "POST", "/api/v1/join/computer", action="hang"), "timeout"),
    ("connection-closed", lambda sim: sim.fault("backend", "POST", "/api/v1/join/computer", action="close"), ""),
]


@pytest.mark.parametrize("name, inject, text", FAILURES, ids=[f[0] for f in FAILURES])
def test_failed_join_changes_nothing(daemon_factory, sim, host_dirs, name, inject, text):
    daemon = joined_agent(daemon_factory, sim)
    tokens, domain = stored_document("JOIN_TOKENS"), config()["DOMAIN"]
    files = {p: p.read_text() for p in (SSSD, POLKIT, GROUP)}
    inject(sim)
    reply = join("other")
    assert reply["status"] is False
    assert text in reply["status_description"]
    assert f"(operator()) JoinHandler failed. : {reply['status_description']}" in daemon.log()
    assert (stored_document("JOIN_TOKENS"), config()["DOMAIN"]) == (tokens, domain)
    assert {p: p.read_text() for p in files} == files
    assert daemon.alive()


@pytest.mark.parametrize("domain", ["", "-x", ".hidden", "a/../b", "corp;reboot", "x" * 65, "c\norp"])
def test_invalid_domain_is_refused_before_anything(daemon_factory, sim, host_dirs, domain):
    daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    sim.clear()
    assert join(domain) == {"status": False, "status_description": "invalid domain name"}
    assert join_records(sim) == []
    assert not SSSD.exists()


@pytest.mark.parametrize("missing", ["domain", "username", "password"])
def test_join_without_a_member_names_it(daemon_factory, sim, missing):
    daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    message = {"type": "Join", "domain": "corp", "username": "join_admin", "password": "plumbo8806%"}
    del message[missing]
    reply = request(message)
    assert reply["status"] is False and missing in reply["status_description"]


def test_join_with_a_password_that_is_not_a_string(daemon_factory, sim):
    daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    sim.clear()
    reply = request({"type": "Join", "domain": "corp", "username": "join_admin", "password": 1234})
    assert reply["status"] is False and "string" in reply["status_description"]
    assert join_records(sim) == []


def test_leave_without_auto_join(daemon_factory, sim, host_dirs):
    daemon = daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    assert join("corp") == {"status": True}
    assert request({"type": "Disjoin", "extra": 1}) == {"status": True}
    assert config()["DOMAIN"] == ""
    assert stored_document("JOIN_TOKENS") is None
    assert not SSSD.exists()
    assert POLKIT.exists() and "corp:x:40000:" in GROUP.read_text()
    assert daemon.commands()[-2:] == ["sss_cache -E", "systemctl restart sssd"]
    log = daemon.log()
    assert "zeb-agent is disjoining from the domain." in log and "zeb-agent is disjoined from the domain." in log
    daemon.stop()
    restarted = daemon_factory().start()
    assert "(onStart) zeb-agent is not joined" in restarted.log().split("zeb-agent started")[-1]


def test_leave_with_auto_join_joins_again_at_once(daemon_factory, sim, host_dirs):
    joined_agent(daemon_factory, sim)
    sim.clear()
    assert request({"type": "Disjoin"}) == {"status": True}
    [record] = join_records(sim)
    assert record["target"] == "/api/v1/join/computer"
    assert config()["DOMAIN"] == "quorvex"
    assert stored_document("JOIN_TOKENS") is not None
    assert SSSD.read_text() == sssd_text("quorvex")


def test_restart_when_joined_announces_membership(daemon_factory, sim, host_dirs):
    daemon = joined_agent(daemon_factory, sim)
    daemon.stop()
    sim.clear()
    again = daemon_factory().start()
    log = again.log().split("zeb-agent started")[-1]
    assert "(onStart) zeb-agent is already joined" in log
    assert "zeb-agent is connecting to a websocket" in log
    assert join_records(sim) == []


def test_stored_tokens_without_join_token_count_as_not_joined(daemon_factory, sim, host_dirs):
    daemon = joined_agent(daemon_factory, sim)
    daemon.stop()
    with sqlite3.connect("/etc/zeb-agent/zeb-agent.db") as db:
        db.execute("UPDATE JsonEntry SET JsonDocument = ? WHERE Name = 'JOIN_TOKENS'", ('{"JOIN_GROUP_TOKEN":"g"}',))
    cfg = config()
    cfg["AUTO_JOIN"] = False
    again = daemon_factory(cfg).start()
    assert "(onStart) zeb-agent is not joined" in again.log().split("zeb-agent started")[-1]


def start_after_start_up(daemon_factory, sim):
    """A daemon not joined, done with the commands of its start-up."""
    daemon = daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    assert wait_for(lambda: daemon.commands() == ["pam-auth-update --enable mkhomedir"])
    return daemon


def send_in_background(message):
    """Sends a request whose reply may never come (the daemon is killed meanwhile)."""
    def send():
        try:
            request(message)
        except (OSError, ValueError):
            pass
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


def join_in_background():
    return send_in_background({"type": "Join", "domain": "corp", "username": "join_admin",
                               "password": "plumbo8806%"})


# Where kill -9 cuts a join short: the backend's reply held back, a command of the host steps
# still running, or the join answered. Only a join that finished may leave the machine joined.
KILL_POINTS = [("backend-reply", None, False), ("home-creation", "pam-auth-update", False),
               ("sssd-cache-flush", "sss_cache", False), ("sssd-restart", "systemctl", False),
               ("answered", "", True)]


@pytest.mark.parametrize("point, command, joined", KILL_POINTS, ids=[p[0] for p in KILL_POINTS])
def test_join_cut_short_leaves_the_machine_whole_or_not_joined(daemon_factory, sim, host_dirs,
                                                               point, command, joined):
    group = GROUP.read_text()
    daemon = start_after_start_up(daemon_factory, sim)
    if command is None:
        sim.fault("backend", "POST", "/api/v1/join/computer", action="hang")
        reached = lambda: join_records(sim)  # noqa: E731
    elif command:
        daemon.hold_command(command)
        reached = lambda: any(c.startswith(command) for c in daemon.commands()[1:])  # noqa: E731
    try:
        if command == "":
            assert join("corp") == {"status": True}
        else:
            join_in_background()
            assert wait_for(reached), daemon.log()
        daemon.stop()
    finally:
        if command:
            daemon.release_command(command)
    again = daemon_factory().start()
    log = again.log().split("zeb-agent started")[-1]
    if joined:
        assert "(onStart) zeb-agent is already joined" in log
        assert config()["DOMAIN"] == "corp"
        assert SSSD.read_text() == sssd_text("corp")
        assert POLKIT.read_text() == "[Configuration]\nAdminIdentities=unix-group:corp\n"
        assert GROUP.read_text() == group + "corp:x:40000:\n"
        assert "is missing" not in log
    else:
        assert "(onStart) zeb-agent is not joined" in log
        assert not config().get("DOMAIN")


# Where kill -9 cuts a leave short: the store held by another writer (before the leave's one
# transaction), a command of sssd's restart running (after it), or the leave answered. After a
# restart the machine is joined with everything or not joined with nothing.
LEAVE_KILL_POINTS = [("store-locked", None, True), ("sssd-cache-flush", "sss_cache", False),
                     ("sssd-restart", "systemctl", False), ("answered", "", False)]


@pytest.mark.parametrize("point, command, joined", LEAVE_KILL_POINTS,
                         ids=[p[0] for p in LEAVE_KILL_POINTS])
def test_leave_cut_short_leaves_the_machine_joined_with_everything_or_not_joined_with_nothing(
        daemon_factory, sim, host_dirs, point, command, joined):
    daemon = start_after_start_up(daemon_factory, sim)
    assert join("quorvex") == {"status": True}
    sim.wait_link(messages=1)
    sign_in_online(daemon, "alice", "alice-pass")
    group = GROUP.read_text()
    ran = len(daemon.commands())
    locker = None
    if command is None:
        # Another writer holds the store: the leave's transaction waits for it.
        locker = sqlite3.connect(DATABASE_PATH, isolation_level=None, timeout=30)
        locker.execute("BEGIN EXCLUSIVE")
    elif command:
        daemon.hold_command(command)
    try:
        if command == "":
            assert request({"type": "Disjoin"}) == {"status": True}
        else:
            send_in_background({"type": "Disjoin"})
            if command is None:
                assert wait_for(lambda: "zeb-agent is disjoining from the domain." in daemon.log())
                time.sleep(0.5)
            else:
                assert wait_for(lambda: any(c.startswith(command) for c in daemon.commands()[ran:]))
        daemon.stop()
    finally:
        if locker is not None:
            locker.execute("ROLLBACK")
            locker.close()
        if command:
            daemon.release_command(command)
    again = daemon_factory().start()
    log = again.log().split("zeb-agent started")[-1]
    cache = stored_document("CACHE")
    if joined:
        assert "(onStart) zeb-agent is already joined" in log
        assert config()["DOMAIN"] == "quorvex"
        assert SSSD.read_text() == sssd_text("quorvex")
        assert stored_document("JOIN_TOKENS") is not None
        assert cache is not None and "alice" in json.loads(cache)
    else:
        assert "(onStart) zeb-agent is not joined" in log
        assert config()["DOMAIN"] == ""
        assert not SSSD.exists()
        assert stored_document("JOIN_TOKENS") is None and cache is None
        assert stored_document("OFFLINE_SIGN_IN") is None
    assert GROUP.read_text() == group


@pytest.mark.parametrize("joined_before", [False, True], ids=["fresh", "joined"])
def test_join_failing_at_a_host_file_puts_back_the_others(daemon_factory, sim, host_dirs, joined_before):
    if joined_before:
        daemon = joined_agent(daemon_factory, sim)
    else:
        daemon = daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    before = {path: path.read_text() if path.exists() else None for path in (SSSD, GROUP)}
    tokens, domain = stored_document("JOIN_TOKENS"), config().get("DOMAIN")
    POLKIT.unlink(missing_ok=True)
    POLKIT.mkdir()  # a folder in the way: the polkit file cannot be written
    try:
        reply = join("other")
    finally:
        POLKIT.rmdir()
    assert reply["status"] is False
    assert reply["status_description"].startswith(f"cannot write {POLKIT}: ")
    assert {path: path.read_text() if path.exists() else None for path in before} == before
    assert (stored_document("JOIN_TOKENS"), config().get("DOMAIN")) == (tokens, domain)
    assert daemon.alive()


def test_joined_daemon_writes_missing_host_files_at_start(daemon_factory, sim, host_dirs):
    joined_agent(daemon_factory, sim).stop()
    joined = {path: path.read_text() for path in (SSSD, POLKIT, GROUP)}
    SSSD.unlink()
    POLKIT.unlink()
    GROUP.write_text(GROUP.read_text().replace("quorvex:x:40000:\n", ""))
    again = daemon_factory().start()
    assert {path: path.read_text() for path in joined} == joined
    log = again.log()
    for missing in (f"{SSSD} is missing", f"{POLKIT} is missing", "the group quorvex is missing"):
        assert missing in log
    assert again.commands()[-2:] == ["sss_cache -E", "systemctl restart sssd"]
