"""How the daemon is doing, as zebctl status shows it: each thing the daemon does counts where it
belongs (and nowhere else in its group), look-ups are timed, the text form carries the health
block, and the JSON form's members are the ones zebctl(8) lists."""
import json
import re
import subprocess
from pathlib import Path

import pytest

from conftest import ZEBCTL, agent_config, link_down
from zeb import AGENT_DIR, request, sign_in_online, wait_for

MANUAL = Path(__file__).resolve().parents[2] / "packaging" / "man" / "zebctl.8"


def zebctl(*args):
    return subprocess.run([str(ZEBCTL), *args], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def status_json():
    result = zebctl("status", "--json")
    assert (result.returncode, result.stderr) == (0, ""), result
    return json.loads(result.stdout)


def is_count(value):
    return isinstance(value, dict) and set(value) == {"total", "last_60s"}


def members(value, prefix=""):
    """The member paths of a JSON object ("health.lookups.memory"), a count being one member."""
    paths = {}
    for key, member in value.items():
        path = prefix + key
        if isinstance(member, dict) and not is_count(member):
            paths.update(members(member, path + "."))
        else:
            paths[path] = member
    return paths


def counts(health, group):
    """{path: (total, last_60s)} of a group of counts ("lookups") or of one count ("link_drops")."""
    found = members({group: health[group]})
    return {path: (count["total"], count["last_60s"]) for path, count in found.items() if is_count(count)}


def lookup(name):
    return request({"type": "Lookup", "name": name})


def login(user, password):
    return request({"type": "Login", "username": user, "password": password})


@pytest.fixture
def read_only_store():
    """Makes /etc/zeb-agent read-only under the daemon; writable again afterwards."""
    made = []

    def make():
        subprocess.run(["mount", "--bind", str(AGENT_DIR), str(AGENT_DIR)], check=True)
        subprocess.run(["mount", "-o", "remount,ro,bind", str(AGENT_DIR)], check=True)
        made.append(AGENT_DIR)

    yield make
    for folder in made:
        subprocess.run(["umount", "-l", str(folder)], check=True)


# What is done before counting (the state the action needs), the action, and the one count it
# moves. Both are given the daemon, joined to the simulator with its link up, the simulator and
# read_only_store.
def nothing(daemon, sim, read_only_store):
    pass


def cached_alice(daemon, sim, read_only_store):
    assert lookup("alice")["status"]["userId"] == "alice@quorvex"


def backend_gone(daemon, sim, read_only_store):
    link_down(sim, daemon)


def alice_signed_in_then_offline(daemon, sim, read_only_store):
    sign_in_online(daemon, "alice", "alice-pass")
    link_down(sim, daemon)


def cached_alice_and_store_read_only(daemon, sim, read_only_store):
    cached_alice(daemon, sim, read_only_store)
    read_only_store()


def asks(send, message):
    return lambda daemon, sim: send(*message)


def pushes(text):
    return lambda daemon, sim: sim.push(json.dumps({"message": text}))


CASES = [
    ("lookup-cached", cached_alice, asks(lookup, ["alice"]), "lookups.memory"),
    ("lookup-domain-group", nothing, asks(lookup, ["quorvex"]), "lookups.memory"),
    ("lookup-from-backend", nothing, asks(lookup, ["bob"]), "lookups.backend"),
    ("lookup-made-up-offline", backend_gone, asks(lookup, ["zed"]), "lookups.offline"),
    ("lookup-unknown-at-backend", nothing, asks(lookup, ["nobody-here"]), "lookups.failed"),
    ("lookup-invalid-name", nothing, asks(lookup, ["-x"]), "lookups.failed"),
    ("sign-in-online", nothing, asks(login, ["alice", "alice-pass"]), "sign_ins.online"),
    ("sign-in-wrong-password", nothing, asks(login, ["alice", "wrong"]), "sign_ins.refused"),
    ("sign-in-locked-at-identity-server", nothing, asks(login, ["carol", "carol-pass"]),
     "sign_ins.locked_out"),
    ("sign-in-offline", alice_signed_in_then_offline, asks(login, ["alice", "alice-pass"]),
     "sign_ins.offline"),
    ("link-lost", nothing, lambda daemon, sim: link_down(sim, daemon), "link_drops"),
    ("pushed-install", nothing, pushes("install vim"), "pushed_messages.install"),
    ("pushed-revoke", nothing, pushes("revoke alice@quorvex"), "pushed_messages.revoke"),
    ("pushed-unknown", nothing, pushes("what is this"), "pushed_messages.other"),
    ("store-write-fails", cached_alice_and_store_read_only,
     asks(request, [{"type": "Forget", "name": "alice@quorvex"}]), "store_write_failures"),
]


@pytest.mark.parametrize("prepare, action, member", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_each_event_counts_once_where_it_belongs(daemon_factory, sim, read_only_store, prepare, action,
                                                 member):
    daemon = daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)
    prepare(daemon, sim, read_only_store)
    group = member.split(".")[0]
    before = counts(status_json()["health"], group)
    action(daemon, sim)
    assert wait_for(lambda: counts(status_json()["health"], group) != before, timeout=20)
    after = counts(status_json()["health"], group)
    moved = {path: (after[path][0] - before[path][0], after[path][1] - before[path][1])
             for path in after if after[path] != before[path]}
    assert moved == {member: (1, 1)}


def test_look_ups_are_timed_and_the_json_members_are_the_manuals(daemon_factory, sim):
    daemon_factory(agent_config(sim)).start()
    sim.wait_link(messages=1)
    for _ in range(20):
        assert lookup("quorvex")["status"]["gid"] == 40000
    state = status_json()
    latency = state["health"]["lookup_latency_seconds"]
    assert latency["replies"]["last_60s"] >= 20
    assert 0 < latency["p50"] <= latency["p99"] <= latency["max"] < 5
    assert 0 < latency["sum"]
    assert state["health"]["link_up_seconds"] >= 0

    listed = manual_members()
    assert sorted(members(state)) == sorted(listed)

    text = zebctl("status").stdout
    block = text[text.index("health:\n"):].splitlines()
    assert [line.split(":")[0].strip() for line in block] == [
        "health", "since", "look-ups", "look-up latency", "sign-ins", "link drops", "link up for",
        "pushed messages", "store writes"]
    assert re.search(r"look-up latency: +p50 [0-9.]+ ms, p99 [0-9.]+ ms, max [0-9.]+ ms \(\d+ look-ups in the "
                     r"last 60 s\)", text), text


def manual_members():
    """The members zebctl(8) lists under STATUS MEMBERS: each .TP entry's bold name."""
    source = MANUAL.read_text()
    section = source.split(".SH STATUS MEMBERS", 1)[1].split("\n.SH ", 1)[0]
    names = re.findall(r"^\.TP\n\.B (\S+)$", section, re.M)
    assert names, "no members listed"
    return [name.replace("\\-", "-") for name in names]
