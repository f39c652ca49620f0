"""The websocket link to the simulated backend: address and hello, pushed commands, bad pushes,
reconnection rhythms, and the background tasks they start."""
import json
import time
from datetime import datetime
from email.utils import formatdate
from pathlib import Path

import pytest

from conftest import agent_config
from zeb import config, request, stored_document, wait_for

UPDATE_FAILED = "Failed with command 'pkcon --only-download update'. Failed with error = "


def os_version():
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_ID="):
            return line[len("VERSION_ID="):][1:-1]
    return ""


def log_time(line):
    return datetime.strptime(line.split(": <", 1)[0], "%Y-%m-%d_%H:%M:%S.%f")


def lines_with(daemon, text):
    return [line for line in daemon.log().splitlines() if text in line]


def pushed_and_done(sim, daemon, text):
    """Pushes a text, then an UPDATE as a marker: tasks run in order, so once the marker's
    download has run, everything the text started has run too."""
    before = daemon.commands().count("pkcon --only-download update")
    sim.push(text)
    sim.push('{"message":"UPDATE"}')
    assert wait_for(lambda: daemon.commands().count("pkcon --only-download update") > before)


def test_link_address_host_and_hello(linked, sim):
    token = json.loads(stored_document("JOIN_TOKENS"))["JOIN_TOKEN"]
    link = linked.link
    assert link["target"] == f"/wscomputer?uuid={token}"
    assert link["host"] == "127.0.0.1"  # without the port, although it is 8080
    [hello] = link["messages"]
    assert hello["data"] == json.dumps({"ip": "127.0.0.1", "osVersion": os_version(), "user": ""},
                                       separators=(",", ":"))
    assert token not in linked.log()


def test_no_link_while_not_joined(daemon_factory, sim):
    daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    assert request({"type": "ConnectWebsocket"}) == {"status": True}
    time.sleep(1)
    assert sim.links() == []


@pytest.mark.parametrize("status, failed", [(0, False), (5, False), (1, True), (100, True)])
def test_pushed_update_runs_the_download(linked, sim, status, failed):
    linked.set_command_status("pkcon", status)
    sim.push('{"message":"UPDATE"}')
    assert wait_for(lambda: "zeb-agent finished downloading updates for VRX21" in linked.log())
    assert linked.commands()[-1] == "pkcon --only-download update"
    errors = lines_with(linked, UPDATE_FAILED)
    if failed:
        assert [e.rsplit("= ", 1)[1] for e in errors] == [str(status << 8)]
    else:
        assert errors == []


def test_pushed_install_runs_apt_get_in_order(linked, sim):
    pushed_and_done(sim, linked, '{"message":"install vim git"}')
    assert [c for c in linked.commands() if c.startswith("apt-get")] == [
        "apt-get update", "apt-get install -y -- vim git"]
    assert linked.command_environment("apt-get")["DEBIAN_FRONTEND"] == "noninteractive"
    assert "zeb-agent finished installing vim git" in linked.log()


def test_failed_install_is_logged_at_error(linked, sim):
    linked.set_command_status("apt-get", 100)
    pushed_and_done(sim, linked, '{"message":"install vim"}')
    assert "<error>" in lines_with(linked, "zeb-agent failed installing vim")[0]
    assert "zeb-agent finished installing" not in linked.log()


@pytest.mark.parametrize("target", ["vim; touch /tmp/x", "", "-y", "vim  git", "$(id)", "../x", "vim\ngit", "VIM"])
def test_invalid_install_targets_run_nothing(linked, sim, target):
    pushed_and_done(sim, linked, json.dumps({"message": "install " + target}))
    assert not any(c.startswith("apt-get") for c in linked.commands())
    assert lines_with(linked, "zeb-agent refuses to install")
    assert not Path("/tmp/x").exists()


@pytest.mark.parametrize("target", [" ".join(["vim"] * 30000), "vim;" * 30000], ids=["valid", "refused"])
def test_a_long_install_target_is_logged_cut(linked, sim, target):
    pushed_and_done(sim, linked, json.dumps({"message": "install " + target}))
    [line] = lines_with(linked, "zeb-agent is installing" if target.startswith("vim ") else "refuses to install")
    assert 4096 <= len(line) < 4096 + 200


def test_garbage_pushes_keep_the_read_loop(linked, sim):
    for text in ["[1,2]", '{"message":null}', "not json", '{"message":5}', "{}", '{"other":1}', "17",
                 '{"message":"update"}', '{"message":"UPDATE "}', '{"message":"reinstall vim"}']:
        sim.push(text)
    pushed_and_done(sim, linked, '{"message":"UPDATE"}')
    assert wait_for(lambda: linked.commands().count("pkcon --only-download update") == 2)
    assert not any(c.startswith("apt-get") for c in linked.commands())
    [link] = sim.links()
    assert link["open"]
    assert lines_with(linked, "pushed message is not JSON")
    assert lines_with(linked, 'pushed "message" is not a string: 5')


def test_message_split_into_frames_is_one_text(linked, sim):
    sim.push('{"message":"UPDATE"}', fragments=4)
    assert wait_for(lambda: "pkcon --only-download update" in linked.commands())


def test_unregistered_computer_leaves_the_domain_and_keeps_the_link(daemon_factory, sim):
    daemon = daemon_factory(agent_config(sim, AUTO_JOIN=False)).start()
    assert request({"type": "Join", "domain": "corp", "username": "join_admin", "password": "plumbo8806%"}) == {"status": True}
    link = sim.wait_link(messages=1)
    sim.push('{"message":"unregistered computer"}')
    assert wait_for(lambda: config()["DOMAIN"] == "")
    assert stored_document("JOIN_TOKENS") is None
    assert wait_for(lambda: "zeb-agent is disjoined from the domain." in daemon.log())
    [still] = sim.links()
    assert still["id"] == link["id"] and still["open"]


def waits(daemon):
    """The waits before new attempts the daemon chose, in seconds, oldest first."""
    return [int(line.rsplit("next websocket attempt in ", 1)[1].split()[0])
            for line in lines_with(daemon, "next websocket attempt in ")]


def sleeps(daemon):
    return [int(line.rsplit("Sleeping for ", 1)[1].split()[0]) for line in lines_with(daemon, "Sleeping for ")]


# What an attempt adds to its wait on loopback (connect, upgrade, hello), with room for a
# loaded machine and the sanitizer builds.
ATTEMPT_SLACK = 1.5


@pytest.mark.sanitized
@pytest.mark.parametrize("mode", ["frame", "drop", "reset"])
def test_lost_link_is_reopened_within_three_seconds(linked, sim, mode):
    lost = time.time()
    sim.close_links(mode=mode)
    second = sim.wait_for(lambda: [l for l in sim.links()[1:] if l["open"] and l["messages"]],
                          what="new link")[0]
    assert len(sim.links()) == 2
    # How the read ends (close frame, or a reset when the server tears the connection down
    # before the close reply) is the server's doing; either is a lost link.
    assert lines_with(linked, "(onRead) ec == ")
    [wait] = waits(linked)
    assert 0 <= wait <= 3
    assert sleeps(linked) == ([wait] if wait else [])
    assert second["opened"] - lost <= wait + ATTEMPT_SLACK
    assert second["messages"][0]["data"].startswith('{"ip":')


def test_refused_upgrades_are_retried_at_growing_random_gaps(daemon_factory, sim):
    # Three refusals in a row, then the backend takes the link: 2-3 s, 3-6 s and 6-12 s apart.
    sim.refuse_upgrades(status=503, times=3)
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1, timeout=30)
    attempts = [r["time"] for r in sim.records("backend") if r["path"] == "/wscomputer"]
    assert len(attempts) == 4
    assert len(lines_with(daemon, "handshake error. error name : ")) == 3
    chosen = sleeps(daemon)
    assert waits(daemon) == chosen
    gaps = [later - earlier for earlier, later in zip(attempts, attempts[1:])]
    for gap, wait, (low, high) in zip(gaps, chosen, [(2, 3), (3, 6), (6, 12)], strict=True):
        assert low <= wait <= high, chosen
        assert wait <= gap <= wait + ATTEMPT_SLACK, (gaps, chosen)


def http_date(seconds_from_now):
    return formatdate(time.time() + seconds_from_now, usegmt=True)


# A busy backend's refusal: (status, Retry-After, the wait the agent may choose). The first
# failure's own wait is 2-3 s; a Retry-After of a few seconds has no whole tenth to add.
@pytest.mark.parametrize("status, retry_after, low, high", [
    (503, "5", 5, 5),
    (429, lambda: http_date(7), 5, 7),
    (503, "-5", 2, 3),
    (503, lambda: http_date(-60), 2, 3),
    (503, "86401", 2, 3),
    (500, "5", 2, 3),
], ids=["seconds", "date", "negative", "past-date", "beyond-a-day", "not-busy"])
def test_a_busy_backend_says_when_to_come_back(daemon_factory, sim, status, retry_after, low, high):
    sim.refuse_upgrades(status=status, times=1, retry_after=retry_after() if callable(retry_after) else retry_after)
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1, timeout=30)
    first, second = [r["time"] for r in sim.records("backend") if r["path"] == "/wscomputer"]
    [wait] = sleeps(daemon)
    assert waits(daemon) == [wait]
    assert low <= wait <= high
    assert wait <= second - first <= wait + ATTEMPT_SLACK
    heard = lines_with(daemon, "(Retry-After)")
    ignored = lines_with(daemon, "with a Retry-After that is not")
    if status == 500 or low == 2:
        assert heard == []
        assert len(ignored) == (status != 500)
    else:
        assert len(heard) == 1 and ignored == []


def test_unreachable_backend_is_retried(daemon_factory, sim):
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link()
    sim.stop("backend")
    assert wait_for(lambda: len(lines_with(daemon, "connect error. error name : ")) >= 2, timeout=20)
    sim.start("backend")
    sim.wait_link(timeout=20)


def test_unanswered_upgrade_is_given_up_and_retried(daemon_factory, sim):
    # The server takes the connection and never answers the upgrade: the attempt ends after the
    # 6 s handshake limit and the next one, 2 or 3 s later, gets its link.
    sim.fault("backend", "GET", "/wscomputer", action="hang", times=1)
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(timeout=30)
    assert lines_with(daemon, "handshake error. error name : ")
    assert len([r for r in sim.records("backend") if r["path"] == "/wscomputer"]) == 2


@pytest.mark.sanitized
def test_silent_server_is_dropped_after_the_idle_timeout(linked, sim):
    sim.silence(True)
    sim.wait_for(lambda: len(sim.links()) == 2 and sim.links()[-1]["open"], timeout=30, what="new link")
    first = sim.links()[0]
    assert first["pings"], "the agent pinged the silent server"
    assert lines_with(linked, "ec == boost::beast::error::timeout")


def test_timer_delays_the_tasks_behind_it(linked):
    assert request({"type": "Timer", "secs": 2}) == {"status": True}
    assert request({"type": "Update"}) == {"status": True}
    assert wait_for(lambda: "zeb-agent is downloading updates for VRX21" in linked.log())
    [sleeping] = lines_with(linked, "Sleeping for 2 seconds")
    [download] = lines_with(linked, "zeb-agent is downloading updates for VRX21")
    assert (log_time(download) - log_time(sleeping)).total_seconds() >= 2


@pytest.mark.parametrize("request_", [
    {"type": "Timer", "secs": -1}, {"type": "Timer", "secs": "2"}, {"type": "Timer", "mins": 1.5},
    {"type": "Timer", "hrs": 4294967296}, {"type": "Install"}, {"type": "Install", "target": 7},
], ids=["negative", "string", "fraction", "too-large", "no-target", "target-not-string"])
def test_tasks_with_bad_members_are_dropped_and_the_worker_lives(linked, request_):
    assert request(request_) == {"status": True}
    assert request({"type": "Update"}) == {"status": True}
    assert wait_for(lambda: "pkcon --only-download update" in linked.commands())
    assert lines_with(linked, "task dropped: ")


@pytest.mark.sanitized
def test_connect_requests_while_an_attempt_is_in_flight(daemon_factory, sim):
    sim.fault("backend", "GET", "/wscomputer", action="hang", times=None)
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_records("backend", count=1, match=lambda r: r["path"] == "/wscomputer")
    for _ in range(5):
        assert request({"type": "ConnectWebsocket"}) == {"status": True}
    # Each request replaces the attempt in flight; the replaced ones end without a report.
    time.sleep(1)
    assert daemon.alive()
    assert not lines_with(daemon, "Sleeping for ")
    sim.clear_faults()
    assert request({"type": "ConnectWebsocket"}) == {"status": True}
    sim.wait_link(messages=1)
    time.sleep(1)
    assert len([l for l in sim.links() if l["open"]]) == 1
    assert daemon.alive()
