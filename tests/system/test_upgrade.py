"""A newer package installed over a joined workstation, as an administrator would (dpkg -i), and
the package purged afterwards.

The sandbox has no init system: tests/system/service_manager.py stands in for it, holding the
listeners of the installed zeb-agent.socket and running zeb-agent.service, and answers the
systemctl commands of the package's scripts (through deb-systemd-invoke). Its journal shows
each command and the daemons it stopped and started.

The machine runs the login stack of test_sssd (sssd, sshd, the distribution's PAM stacks); the
tests share it and run in file order."""
import json
import os
import shutil
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

import workstation
from conftest import BUILD_DIR, agent_config
from service_manager import ServiceManager
from test_join import join, sssd_text
from test_sssd import (AUTH_ERR, AUTHENTICATED, DIRECTORY, DOMAIN, LINK_LOST, LOGIN_SERVICE, USERS, Sshd,
                       Sssd, getent, sign_in, ssh)
from zeb import AGENT_DIR, CONFIG_PATH, LOG_PATH, request, stored_document, wait_for, wait_for_port

# The host's own files that a join, the daemon's start or the package change.
HOST_FILES = ["/etc/group", "/etc/gshadow", "/etc/nsswitch.conf", "/etc/pam.d/common-auth",
              "/etc/pam.d/common-account", "/etc/pam.d/common-session", "/etc/pam.d/common-password",
              "/etc/gdm3/daemon.conf"]
HOST_FOLDERS = ["/etc/sssd", "/etc/polkit-1/localauthority.conf.d"]


def host_files():
    """Each of the host's files with its mode and text (None when missing)."""
    paths = list(HOST_FILES)
    for folder in HOST_FOLDERS:
        paths += [str(p) for p in sorted(Path(folder).rglob("*")) if p.is_file()] if Path(folder).exists() else []
    state = {}
    for path in paths:
        file = Path(path)
        state[path] = (oct(file.stat().st_mode), file.read_text(errors="replace")) if file.exists() else None
    return state


@pytest.fixture(scope="module")
def next_deb(tmp_path_factory):
    """The package built once more from the build directory, with a later version: its files
    are unpacked anew over the first's, as a newer release's would be."""
    out = tmp_path_factory.mktemp("next-deb")
    deb = workstation.build_package(BUILD_DIR, out)
    version = subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], capture_output=True, text=True,
                             check=True).stdout.strip() + ".1"
    deb.unlink()
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "-D", f"CPACK_PACKAGE_VERSION={version}"],
                   cwd=BUILD_DIR, check=True, capture_output=True)
    [deb] = out.glob("*.deb")
    return version, deb


def dpkg(manager, *words):
    result = subprocess.run(["dpkg", "--log=/dev/null", *words], capture_output=True, text=True,
                            env=dict(manager.client_environment(), DEBIAN_FRONTEND="noninteractive"))
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def status():
    reply = request({"type": "Status"})
    assert reply["status"] is True, reply
    return reply


class Machine:
    def __init__(self, manager, sssd, sshd, sim, before):
        self.manager, self.sssd, self.sshd, self.sim, self.before = manager, sssd, sshd, sim, before

    def log(self):
        return LOG_PATH.read_text(errors="replace") if LOG_PATH.exists() else ""


@pytest.fixture(scope="module")
def machine(zeb_deb, next_deb, simulator_session, tmp_path_factory):
    sim = simulator_session
    sim.reset()
    sim.set_users(USERS)
    sim.set_directory(DIRECTORY)
    workdir = tmp_path_factory.mktemp("upgrade")
    with workstation.installed(*workstation.sssd_debs()):
        before = host_files()
        # deb-systemd-invoke asks this before acting: here the package's scripts may act.
        Path("/usr/sbin/policy-rc.d").unlink(missing_ok=True)
        manager = ServiceManager(workdir / "services")
        dpkg(manager, "-i", str(zeb_deb))
        AGENT_DIR.mkdir(mode=0o755, exist_ok=True)
        # A lock-out that outlasts the test.
        CONFIG_PATH.write_text(json.dumps(agent_config(sim, AUTO_JOIN_DOMAIN=DOMAIN,
                                                       OFFLINE_FAILED_LOGIN_DELAY_MINUTES=60)))
        Path(f"/etc/pam.d/{LOGIN_SERVICE}").write_text(
            "@include common-auth\n@include common-account\n@include common-session\n")
        manager.start()
        sssd = Sssd()
        sshd = None
        try:
            wait_for_port(8549)
            assert wait_for(lambda: Path("/etc/sssd/sssd.conf").exists(), timeout=30), LOG_PATH.read_text()
            sim.wait_link(messages=1)
            sssd.start()
            sshd = Sshd(workdir).start()
            yield Machine(manager, sssd, sshd, sim, before)
        finally:
            if sshd is not None:
                sshd.stop()
            sssd.stop()
            manager.stop()
            Path(f"/etc/pam.d/{LOGIN_SERVICE}").unlink(missing_ok=True)


def lock_out(machine, user):
    """Five wrong offline sign-ins with the backend stopped: the user is locked out."""
    lost = machine.log().count(LINK_LOST)
    machine.sim.stop("backend")
    try:
        assert wait_for(lambda: machine.log().count(LINK_LOST) > lost)
        for _ in range(5):
            assert sign_in(user, "guess") == (False, AUTH_ERR)
    finally:
        machine.sim.start("backend")
    machine.sim.wait_link(messages=0, timeout=45)


class LookUps:
    """Look-ups sent one after the other from a thread; each is (sent, answered, reply)."""

    def __init__(self, name):
        self.name = name
        self.done = []
        self.running = True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            sent = time.time()
            try:
                reply = request({"type": "Lookup", "name": self.name})
            except OSError as error:
                reply = repr(error)
            self.done.append((sent, time.time(), reply))
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join(timeout=60)
        return self.done


def test_upgrade_restarts_the_daemon_and_keeps_the_machine_joined(machine, next_deb):
    version, deb = next_deb
    alice, bob, grace = (f"{name}@{DOMAIN}" for name in ("alice", "bob", "grace"))
    assert ssh(alice, USERS[alice], "id -u") == (0, "50101"), machine.sshd.log()
    assert sign_in(bob, USERS[bob]) == (True, AUTHENTICATED)
    assert sign_in(grace, USERS[grace]) == (True, AUTHENTICATED)
    lock_out(machine, grace)
    before = status()
    assert before["joined"] and before["domain"] == DOMAIN and before["cached_users"] >= 3
    assert before["locked_out_users"] == [grace]
    token = stored_document("JOIN_TOKENS")
    old = machine.manager.pid()
    assert os.stat(f"/proc/{old}/exe").st_ino == os.stat("/usr/sbin/zeb-agent").st_ino

    look_ups = LookUps(alice)
    try:
        dpkg(machine.manager, "-i", str(deb))
    finally:
        done = look_ups.stop()

    # The package's script asked for a restart once its files were in place; the daemon that
    # ran was stopped and a new one started from the new files.
    journal = machine.manager.journal()
    assert any(line.endswith("systemctl try-restart zeb-agent.service") for line in journal), journal
    [stopped] = [float(line.split()[0]) for line in journal if f"stopped zeb-agent.service: pid {old}" in line]
    new = machine.manager.pid()
    assert new not in (None, old) and not Path(f"/proc/{old}").exists()
    # It runs the program the upgrade unpacked, not the one it replaced.
    assert os.readlink(f"/proc/{new}/exe") == "/usr/sbin/zeb-agent"
    assert os.stat(f"/proc/{new}/exe").st_ino == os.stat("/usr/sbin/zeb-agent").st_ino
    installed = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "zeb-agent"], capture_output=True,
                               text=True).stdout
    assert installed == version
    # Look-ups sent while no daemon ran waited in the socket's queue and were answered after;
    # the daemon has no orderly stop, so one in its hands when it was stopped may be cut.
    answered = lambda reply: isinstance(reply, dict) and isinstance(reply["status"], dict) \
        and reply["status"]["userId"] == alice
    assert [r for sent, _, r in done if sent > stopped and not answered(r)] == []
    assert len([r for sent, _, r in done if sent <= stopped and not answered(r)]) <= 1
    assert [sent for sent, _, _ in done if sent > stopped], "no look-up was sent during the restart"

    after = status()
    for kept in ("domain", "joined", "joined_since", "cached_users", "locked_out_users"):
        assert after[kept] == before[kept], kept
    assert stored_document("JOIN_TOKENS") == token
    machine.sim.wait_link(messages=1)
    assert ssh(alice, USERS[alice], "id -u") == (0, "50101"), machine.sshd.log()
    assert getent("passwd", bob)[0] == 0


def test_purge_leaves_the_host_as_before(machine):
    dpkg(machine.manager, "--purge", "zeb-agent")
    journal = machine.manager.journal()
    assert any("systemctl stop zeb-agent.service zeb-agent.socket" in line for line in journal), journal
    assert machine.manager.pid() is None
    assert not AGENT_DIR.exists()
    assert not Path("/usr/sbin/zeb-agent").exists()
    after = host_files()
    assert {path: (machine.before.get(path), value) for path, value in after.items()
            if machine.before.get(path) != value} == {}
    assert set(after) == set(machine.before)


SSSD_CONF = Path("/etc/sssd/sssd.conf")
GDM3_CONF = Path("/etc/gdm3/daemon.conf")
POLKIT_GRANT = Path("/etc/polkit-1/localauthority.conf.d/99-zeb.conf")
COMMON_SESSION = Path("/etc/pam.d/common-session")
GROUP_FILE = Path("/etc/group")
RECORD = AGENT_DIR / "before-join"
# The host's own files in the rows below, and gdm3's as its package installs it.
HOST_SSSD = ("[sssd]\nservices = nss\n", 0o640, 0, 0)
GDM3_DEFAULT = ("[daemon]\n", 0o644, 0, 0)
EDIT = "\n[nss]\nfilter_groups = root\n"


def file_state(path):
    """A file's (text, mode, uid, gid), or None when there is none."""
    if not path.is_file():
        return None
    st = path.stat()
    return path.read_text(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


def put_file(path, state):
    if state is None:
        path.unlink(missing_ok=True)
        return
    text, mode, uid, gid = state
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.chown(path, uid, gid)
    path.chmod(mode)


def recorded_by_an_earlier_version(machine):
    """The record rewritten as an earlier version wrote it: kept copies with the host file's mode
    and nothing beside them, an absent mark for every other file a join handles (gdm3's missing
    one too), and no text of the agent's."""
    for kept in [p for p in (RECORD / "kept").rglob("*") if p.is_file()]:
        relative = kept.relative_to(RECORD / "kept")
        kept.chmod(int((RECORD / "kept-stat" / relative).read_text().split()[0], 8))
    for folder in ("kept-stat", "joined", "joined-absent"):
        shutil.rmtree(RECORD / folder, ignore_errors=True)
    for path in (SSSD_CONF, GDM3_CONF, POLKIT_GRANT):
        relative = str(path)[1:]
        if not (RECORD / "kept" / relative).exists():
            (RECORD / "absent" / relative).parent.mkdir(parents=True, exist_ok=True)
            (RECORD / "absent" / relative).touch()


def gdm3_installed(machine):
    put_file(GDM3_CONF, GDM3_DEFAULT)


def sssd_edited(machine):
    with SSSD_CONF.open("a") as file:
        file.write(EDIT)


def leave(machine):
    assert request({"type": "Disjoin"}) == {"status": True}
    assert not SSSD_CONF.exists()


def sssd_purged_after_a_leave(machine):
    leave(machine)
    shutil.rmtree("/etc/sssd")


def earlier_record_and_gdm3_installed(machine):
    recorded_by_an_earlier_version(machine)
    gdm3_installed(machine)


def earlier_record_and_sssd_replaced(machine):
    recorded_by_an_earlier_version(machine)
    put_file(SSSD_CONF, ("[sssd]\nservices = pam\n", 0o600, 0, 0))


def joined_sssd(edit=""):
    return sssd_text(DOMAIN) + edit, 0o600, 0, 0


# Each row: the host's files before the package is installed (sssd.conf and gdm3's file, None: no
# file), what happens once the agent has joined, the files that differ from the host's own after
# the purge, and the files the purge reports on standard error.
PURGE_ROWS = [
    pytest.param({}, gdm3_installed, {GDM3_CONF: GDM3_DEFAULT}, [], id="gdm3 installed after the join"),
    pytest.param({}, sssd_edited, {SSSD_CONF: joined_sssd(EDIT)}, [SSSD_CONF],
                 id="sssd.conf edited after the join"),
    pytest.param({GDM3_CONF: GDM3_DEFAULT}, lambda machine: shutil.rmtree("/etc/gdm3"), {GDM3_CONF: None},
                 [GDM3_CONF], id="/etc/gdm3 purged before the agent"),
    pytest.param({SSSD_CONF: ("[sssd]\nservices = nss\n", 0o640, 1234, 1235),
                  GDM3_CONF: ("[daemon]\nWaylandEnable=false\n", 0o664, 1234, 1235)}, None, {}, [],
                 id="kept files owned by another user"),
    pytest.param({SSSD_CONF: HOST_SSSD}, leave, {}, [], id="the domain left"),
    pytest.param({SSSD_CONF: HOST_SSSD}, earlier_record_and_gdm3_installed, {GDM3_CONF: GDM3_DEFAULT}, [],
                 id="an earlier record, gdm3 installed after the join"),
    pytest.param({SSSD_CONF: HOST_SSSD, GDM3_CONF: ("[daemon]\nWaylandEnable=false\n", 0o644, 0, 0)},
                 earlier_record_and_sssd_replaced,
                 {SSSD_CONF: ("[sssd]\nservices = pam\n", 0o600, 0, 0)}, [SSSD_CONF],
                 id="an earlier record, sssd.conf replaced after the join"),
    pytest.param({SSSD_CONF: HOST_SSSD}, sssd_purged_after_a_leave, {SSSD_CONF: None}, [SSSD_CONF],
                 id="sssd purged after a leave"),
]


@pytest.mark.parametrize("host, after_join, changed, reported", PURGE_ROWS)
def test_purge_undoes_only_what_the_agent_did(machine, zeb_deb, host, after_join, changed, reported):
    if subprocess.run(["dpkg-query", "-W", "zeb-agent"], capture_output=True).returncode == 0:
        dpkg(machine.manager, "--purge", "zeb-agent")
    host = {SSSD_CONF: None, GDM3_CONF: None, **host}
    # sssd is installed (a row may purge its folder); gdm3 only when the row has its file.
    Path("/etc/sssd").mkdir(mode=0o711, exist_ok=True)
    if host[GDM3_CONF] is None:
        shutil.rmtree(GDM3_CONF.parent, ignore_errors=True)
    for path, state in host.items():
        put_file(path, state)
    assert not POLKIT_GRANT.exists() and f"\n{DOMAIN}:" not in "\n" + GROUP_FILE.read_text()
    before = {**host, POLKIT_GRANT: None, COMMON_SESSION: file_state(COMMON_SESSION),
              GROUP_FILE: file_state(GROUP_FILE)}

    dpkg(machine.manager, "-i", str(zeb_deb))
    CONFIG_PATH.write_text(json.dumps(agent_config(machine.sim, AUTO_JOIN=False)))
    assert machine.manager.systemctl("start", "zeb-agent.service").returncode == 0
    assert join(DOMAIN) == {"status": True}
    assert file_state(POLKIT_GRANT) is not None
    if after_join is not None:
        after_join(machine)
    result = dpkg(machine.manager, "--purge", "zeb-agent")

    after = {path: file_state(path) for path in before}
    assert after == {**before, **changed}
    lines = [line for line in result.stderr.splitlines() if line.startswith("zeb-agent: ")]
    assert len(lines) == len(reported) and all(any(str(path) in line for line in lines) for path in reported), \
        result.stderr
    # Whatever became of the host's files, the agent's grants and its store are gone.
    assert not POLKIT_GRANT.exists()
    assert subprocess.run(["getent", "-s", "files", "group", DOMAIN], capture_output=True).returncode == 2
    assert "libzeb_pam" not in COMMON_SESSION.read_text()
    assert not AGENT_DIR.exists()
