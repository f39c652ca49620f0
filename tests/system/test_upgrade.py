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
import subprocess
import threading
import time
from pathlib import Path

import pytest

import workstation
from conftest import BUILD_DIR, agent_config
from service_manager import ServiceManager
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
