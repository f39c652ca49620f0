"""The real login stack, end to end: Debian's sssd, libnss-sss and libpam-sss installed in the
sandbox next to the zeb-agent package, the installed daemon joined to the simulated domain, and
sssd run on the configuration the join wrote. Look-ups go getent -> nss_sss -> sssd -> proxy
provider -> libnss_zeb.so.2 -> daemon; sign-ins go pamtester -> the distribution's common-auth
-> pam_sss -> sssd -> proxy provider -> PAM service "zeb_pam" -> libzeb_pam.so -> daemon. Over
ssh, sessions go sshd -> common-session -> libzeb_pam.so (the package's pam-auth-update profile)
-> daemon, since sssd's proxy provider forwards only authentication.

The tests share one joined machine and run in file order; each leaves both daemons running."""
import json
import os
import socket
import subprocess
import time
from pathlib import Path
from urllib.parse import parse_qsl

import pytest

import workstation
from conftest import Daemon, agent_config
from zeb import AGENT_DIR, CONFIG_PATH, StandIn, request, run_pamtester, wait_for

DOMAIN = "quorvex"
SSSD_CONF = Path("/etc/sssd/sssd.conf")
# Through sssd the PAM service sees the fully qualified name, so that is what the identity
# server is asked about.
NAMES = ("alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy", "ken",
         "lena")
USERS = {f"{name}@{DOMAIN}": f"{name}-pass" for name in NAMES}
DIRECTORY = [{"userId": f"{name}@{DOMAIN}", "uid": {"id": 50101 + index}, "username": name,
              "displayName": name.capitalize(), "enabled": True} for index, name in enumerate(NAMES)]
# A service like the ones login programs have: the distribution's common stacks, as the
# package scripts of libpam-sss and the agent's join left them.
LOGIN_SERVICE = "zeb-login"
AUTHENTICATED = "successfully authenticated"
AUTH_ERR = "Authentication failure"
# What the agent logs when an offline sign-in finds no matching cached password.
NOT_VERIFIED = "cache is not verified or not stored!"
# The agent's trace of a websocket read that failed: the link is down.
LINK_LOST = "(onRead) ec == "
LOGGING_IN = "zeb-agent is logging-in with username: "
# Seconds an offline lock-out lasts in these tests.
LOCK_OUT = 6
# Seconds after which the agent asks the backend about a cached user again.
USER_CACHE_SECONDS = 2
SSSD_NSS_SOCKET = Path("/var/lib/sss/pipes/nss")
SSSD_PROCESSES = ("sssd", "sssd_be", "sssd_nss", "sssd_pam")
SSH_PORT = 2222
# The daemon's trace of an OpenSession it carries out.
OPENING_SESSION = "openSession called"
# A local account with a password of its own in /etc/shadow.
LOCAL_USER, LOCAL_PASSWORD = "zeb-local", "local-pass"


def getent(database, key, service=None):
    """getent's status and output; with a service, asks that NSS service only."""
    only = ["-s", service] if service else []
    result = subprocess.run(["getent", *only, database, key], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.strip()


def sign_in(user, password, *operations):
    return run_pamtester(LOGIN_SERVICE, user, password, *(operations or ("authenticate",)))


def read_comm(path):
    try:
        return path.read_text().strip()
    except OSError:
        return None


def running(names):
    return {read_comm(comm) for comm in Path("/proc").glob("[0-9]*/comm")} & set(names)


def listening(path):
    with socket.socket(socket.AF_UNIX) as sock:
        try:
            sock.connect(str(path))
            return True
        except OSError:
            return False


class Sssd:
    """sssd in the foreground (no init system here), logging to /var/log/sssd."""

    def __init__(self):
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["/usr/sbin/sssd", "-i", "--logger=files"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        # The domain group is answered by the daemon without asking the backend: once it comes
        # back from sssd's own responder (not from the memory cache a previous sssd left), every
        # part of the look-up road is up.
        assert wait_for(lambda: self.process.poll() is None and listening(SSSD_NSS_SOCKET)
                        and getent("group", f"{DOMAIN}@{DOMAIN}", "sss")[0] == 0, timeout=60,
                        interval=0.2), "sssd did not come up"
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        assert wait_for(lambda: not running(SSSD_PROCESSES), timeout=30), running(SSSD_PROCESSES)

    def alive(self):
        return self.process.poll() is None


class Sshd:
    """sshd in the foreground on 127.0.0.1 with a host key and a configuration of its own; its
    PAM service is the distribution's "sshd" (common-auth, common-account, common-session)."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.process = None
        self.log_path = workdir / "sshd.log"

    def start(self):
        key = self.workdir / "host_key"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
        config = self.workdir / "sshd_config"
        config.write_text(f"ListenAddress 127.0.0.1:{SSH_PORT}\nHostKey {key}\nPidFile {self.workdir}/sshd.pid\n"
                          "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                          "PubkeyAuthentication no\nAuthorizedKeysFile none\nPermitRootLogin no\nPrintMotd no\n")
        # The privilege separation directory; /run is empty in the sandbox.
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)],
                                            stdout=log, stderr=log)
        assert wait_for(lambda: self.process.poll() is None and self.accepts(), timeout=30), self.log()
        return self

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", SSH_PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        # Each connection had a process of its own; none may outlive the test.
        assert wait_for(lambda: not running(("sshd",)), timeout=30), running(("sshd",))

    def idle(self):
        """Only the listener is left: every connection's session has been closed."""
        return sum(1 for comm in Path("/proc").glob("[0-9]*/comm") if read_comm(comm) == "sshd") == 1

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


def ssh(user, password, command):
    """Signs in over ssh with a password and runs command; returns (exit status, output)."""
    result = subprocess.run(
        ["sshpass", "-e", "ssh", "-F", "/dev/null", "-p", str(SSH_PORT), "-l", user,
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "127.0.0.1", command],
        env=dict(os.environ, SSHPASS=password), capture_output=True, text=True, timeout=120)
    return result.returncode, (result.stdout + result.stderr).strip()


class Machine:
    def __init__(self, agent, sssd, sim):
        self.agent, self.sssd, self.sim = agent, sssd, sim

    def log(self):
        return self.agent.log()

    def identity_grants(self):
        return [r for r in self.sim.records("identity") if r["path"] == self.sim.token_path]


@pytest.fixture(scope="module")
def machine(zeb_deb, simulator_session, tmp_path_factory):
    sim = simulator_session
    sim.reset()
    sim.set_users(USERS)
    sim.set_directory(DIRECTORY)
    with workstation.installed(zeb_deb, *workstation.sssd_debs()):
        AGENT_DIR.mkdir(mode=0o755, exist_ok=True)
        # A lock-out short enough to wait for.
        CONFIG_PATH.write_text(json.dumps(agent_config(sim, AUTO_JOIN_DOMAIN=DOMAIN,
                                                       OFFLINE_FAILED_LOGIN_DELAY_MINUTES=LOCK_OUT / 60,
                                                       USER_CACHE_SECONDS=USER_CACHE_SECONDS)))
        Path("/etc/polkit-1/localauthority.conf.d").mkdir(parents=True, exist_ok=True)
        Path(f"/etc/pam.d/{LOGIN_SERVICE}").write_text(
            "@include common-auth\n@include common-account\n@include common-session\n")
        agent = Daemon(tmp_path_factory.mktemp("agent"), program="/usr/sbin/zeb-agent").start()
        sssd = Sssd()
        try:
            assert SSSD_CONF.exists(), agent.log()
            sssd.start()
            yield Machine(agent, sssd, sim)
        finally:
            sssd.stop()
            agent.stop()


@pytest.fixture(scope="module")
def sshd(machine, tmp_path_factory):
    server = Sshd(tmp_path_factory.mktemp("sshd")).start()
    try:
        yield server
    finally:
        server.stop()


def test_sssd_answers_domain_look_ups_through_the_agent(machine):
    # The name service asks sssd (libnss-sss put it there), not the agent's module directly.
    passwd = next(l for l in Path("/etc/nsswitch.conf").read_text().splitlines() if l.startswith("passwd:"))
    assert passwd.split()[-1] == "sss" and "zeb" not in passwd

    status, line = getent("passwd", f"alice@{DOMAIN}")
    assert status == 0, machine.log()
    name, _, uid, gid, _, home, shell = line.split(":")
    assert (name, uid, gid, home, shell) == (f"alice@{DOMAIN}", "50101", "40000", f"/home/alice@{DOMAIN}",
                                             "/bin/bash")
    assert getent("passwd", "50101") == (0, line)
    # /etc/group has the domain group since the join; sssd answers it under its full name.
    assert getent("group", DOMAIN) == (0, f"{DOMAIN}:x:40000:")
    for key in (f"{DOMAIN}@{DOMAIN}", "40000"):
        status, line = getent("group", key, "sss")
        assert status == 0 and line.split(":")[0::2] == [DOMAIN, "40000"], line
    assert '"name":"alice","type":"Lookup"' in machine.log()
    # The domain's names are fully qualified; a short name is not a domain account.
    assert getent("passwd", "alice")[0] == 2
    assert getent("passwd", f"nobody-here@{DOMAIN}")[0] == 2


def uid_of(user):
    return str(50101 + NAMES.index(user.split("@")[0]))


def test_a_user_removed_at_the_backend_disappears_from_the_name_service(machine):
    sim, user = machine.sim, f"lena@{DOMAIN}"
    assert getent("passwd", user)[0] == 0
    sim.set_directory([record for record in DIRECTORY if record["userId"] != user])
    # Older than USER_CACHE_SECONDS, counted in whole seconds; and sssd's entry expired.
    time.sleep(USER_CACHE_SECONDS + 1.1)
    subprocess.run(["sss_cache", "-U"], check=True, timeout=60)
    # The agent still answers from memory at once, and asks the backend behind it.
    assert getent("passwd", user)[0] == 0
    assert wait_for(lambda: f"{user} forgotten: not found at the backend" in machine.log())
    assert wait_for(lambda: getent("passwd", user)[0] == 2, timeout=30, interval=0.5)
    sim.set_directory(DIRECTORY)


ZEBCTL = "/usr/bin/zebctl"
# The package's profile that puts the agent's module in common-session.


def check():
    """zebctl check: its exit status and {step: "ok" or the failure's text}."""
    result = subprocess.run([ZEBCTL, "check"], capture_output=True, text=True, timeout=120)
    outcomes = {}
    for line in result.stdout.splitlines():
        passed, rest = line.startswith("ok   "), line[5:]
        step, detail = (rest.split(" (", 1)[0], "ok") if passed else rest.split(": ", 1)
        outcomes[step] = detail
    assert len(outcomes) == 10 and result.stderr == "", result
    return result.returncode, outcomes


def test_check_passes_on_the_installed_stack_and_names_what_breaks(machine):
    text = SSSD_CONF.read_text()
    try:
        SSSD_CONF.write_text(text.replace("[sssd]", "[sssd", 1))
        status, outcomes = check()
        assert status == 1 and outcomes["sssd accepts sssd.conf"] != "ok", outcomes
        SSSD_CONF.unlink()
        status, outcomes = check()
        assert status == 1
        assert outcomes["sssd.conf is present"] == f"{SSSD_CONF}: No such file or directory"
        assert outcomes["sssd accepts sssd.conf"] == "there is no sssd.conf to check"
    finally:
        SSSD_CONF.write_text(text)
        SSSD_CONF.chmod(0o600)

    status, outcomes = check()
    assert set(outcomes.values()) == {"ok"}, outcomes
    assert status == 0


def test_pam_sss_signs_a_domain_user_in_online(machine):
    grants = len(machine.identity_grants())
    assert sign_in(f"alice@{DOMAIN}", "alice-pass", "authenticate", "acct_mgmt") == (True, "account management done.")
    assert sign_in(f"alice@{DOMAIN}", "not-her-password") == (False, AUTH_ERR)
    usernames = [dict(parse_qsl(r["body"]))["username"] for r in machine.identity_grants()[grants:]]
    assert usernames == [f"alice@{DOMAIN}"] * 2


def test_session_creates_the_home_directory(machine):
    # The join enabled pam_mkhomedir in the common session stack.
    assert sign_in(f"bob@{DOMAIN}", "bob-pass", "authenticate", "open_session", "close_session") == (
        True, "session has successfully been closed.")
    home = Path(f"/home/bob@{DOMAIN}")
    assert (home.stat().st_uid, home.stat().st_gid) == (50102, 40000)


def test_open_session_resolves_the_user_through_sssd(machine):
    """OpenSession's usermod resolves the user through nss_sss, sssd's proxy provider and
    libnss_zeb.so.2, back to the daemon that is waiting for usermod."""
    assert sign_in(f"bob@{DOMAIN}", "bob-pass") == (True, AUTHENTICATED)
    started = time.monotonic()
    assert request({"type": "OpenSession"}) == {"status": True}
    assert time.monotonic() - started < 10
    [line] = [l for l in Path("/etc/group").read_text().splitlines() if l.startswith(f"{DOMAIN}:")]
    assert f"bob@{DOMAIN}" in line.split(":")[3].split(",")


def test_ssh_session_opens_and_closes_through_the_agent(machine, sshd):
    """The package's session profile put the module in common-session: sshd's session opening
    reaches the daemon (OpenSession) and its closing signs the user out at the backend."""
    user = f"heidi@{DOMAIN}"
    openings = machine.log().count(OPENING_SESSION)
    assert ssh(user, "heidi-pass", "id -u; pwd") == (0, f"50108\n/home/{user}"), sshd.log()

    assert machine.log().count(OPENING_SESSION) == openings + 1
    # OpenSession added the user to the domain group.
    [line] = [l for l in Path("/etc/group").read_text().splitlines() if l.startswith(f"{DOMAIN}:")]
    assert user in line.split(":")[3].split(",")
    home = Path(f"/home/{user}")
    assert (home.stat().st_uid, home.stat().st_gid) == (50108, 40000)
    # sshd closes the session once the command has ended; the backend session the sign-in
    # opened then ends too.
    [session] = [s for s in machine.sim.tokens()["backend"] if s["user"] == user]
    assert wait_for(lambda: [s["logged_out"] for s in machine.sim.tokens()["backend"]
                             if s["access_token"] == session["access_token"]] != [None]), machine.log()


def test_offline_sign_in_from_the_agents_cache(machine):
    sim = machine.sim
    assert sign_in(f"carol@{DOMAIN}", "carol-pass") == (True, AUTHENTICATED)
    assert getent("passwd", f"dave@{DOMAIN}")[0] == 0
    lost_links = machine.log().count(LINK_LOST)
    sim.stop("backend")
    try:
        assert wait_for(lambda: machine.log().count(LINK_LOST) > lost_links)
        grants = len(machine.identity_grants())
        offline = machine.log().count("zeb-agent logged-in using cache successfully")

        assert sign_in(f"carol@{DOMAIN}", "carol-pass") == (True, AUTHENTICATED)
        assert machine.log().count("zeb-agent logged-in using cache successfully") == offline + 1
        refused = machine.log().count(NOT_VERIFIED)
        assert sign_in(f"carol@{DOMAIN}", "bob-pass") == (False, AUTH_ERR)
        # dave is known to the name service but never signed in here: nothing to check against.
        assert sign_in(f"dave@{DOMAIN}", "dave-pass") == (False, AUTH_ERR)
        assert machine.log().count(NOT_VERIFIED) == refused + 2
        assert len(machine.identity_grants()) == grants
    finally:
        sim.start("backend")
    # The agent's waits between failed attempts grow to 15-30 s while the backend stays down.
    sim.wait_link(messages=0, timeout=45)


def test_offline_guessing_locks_the_user_out(machine):
    # A user of this test alone: the later tests rely on sssd never having resolved erin or frank.
    sim, user = machine.sim, f"grace@{DOMAIN}"
    assert sign_in(user, "grace-pass") == (True, AUTHENTICATED)
    lost_links = machine.log().count(LINK_LOST)
    sim.stop("backend")
    try:
        assert wait_for(lambda: machine.log().count(LINK_LOST) > lost_links)
        assert sign_in(user, "grace-pass") == (True, AUTHENTICATED)
        for _ in range(5):
            assert sign_in(user, "guess") == (False, AUTH_ERR)
        last_failure = time.monotonic()
        assert sign_in(user, "grace-pass") == (False, AUTH_ERR)
        assert f"offline sign-in of {user} refused: locked out" in machine.log()
        time.sleep(max(0.0, last_failure + LOCK_OUT + 0.5 - time.monotonic()))
        assert sign_in(user, "grace-pass") == (True, AUTHENTICATED)
        logins = machine.log().count(LOGGING_IN)
    finally:
        sim.start("backend")
    # Failed attempts while the backend was down spaced the next ones out (up to 24 s here); once
    # linked, the offline sign-in is repeated online, before the next test counts sign-ins.
    sim.wait_link(messages=0, timeout=45)
    assert wait_for(lambda: machine.log().count(LOGGING_IN) > logins, timeout=20)


def test_sssd_restarted_while_the_agent_runs(machine):
    machine.sssd.stop()
    logins = machine.log().count(LOGGING_IN)
    assert sign_in(f"alice@{DOMAIN}", "alice-pass") == (False, AUTH_ERR)
    assert machine.log().count(LOGGING_IN) == logins
    assert getent("passwd", f"erin@{DOMAIN}")[0] == 2

    machine.sssd.start()
    assert machine.agent.alive()
    assert getent("passwd", f"erin@{DOMAIN}")[0] == 0
    assert sign_in(f"alice@{DOMAIN}", "alice-pass") == (True, AUTHENTICATED)


def test_agent_restarted_while_sssd_runs(machine):
    machine.agent.stop()
    # sssd keeps answering from its cache and fails what it never saw. A sign-in reaches the
    # module, which cannot reach the agent: a service error, so sssd's own cached password is
    # not tried either.
    assert getent("passwd", f"alice@{DOMAIN}")[0] == 0
    assert getent("passwd", f"frank@{DOMAIN}")[0] == 2
    assert sign_in(f"alice@{DOMAIN}", "alice-pass") == (False, AUTH_ERR)

    machine.agent.start()
    # sssd took the domain offline when the module could not reach the agent; it tries again
    # on its own schedule (offline_timeout, 60 s and a random part by default).
    assert wait_for(lambda: getent("passwd", f"frank@{DOMAIN}")[0] == 0, timeout=240, interval=2)
    assert machine.sssd.alive()
    logins = machine.log().count(LOGGING_IN)
    assert sign_in(f"alice@{DOMAIN}", "alice-pass") == (True, AUTHENTICATED)
    assert machine.log().count(LOGGING_IN) == logins + 1


def test_ssh_session_of_a_local_account_needs_no_agent(machine, sshd):
    """A local account signs in over ssh with the daemon stopped: the module answers its session
    from /etc/passwd, without a word to whatever holds the daemon's port."""
    subprocess.run(["useradd", "-m", "-s", "/bin/sh", LOCAL_USER], check=True)
    subprocess.run(["chpasswd"], input=f"{LOCAL_USER}:{LOCAL_PASSWORD}\n", text=True, check=True)
    machine.agent.stop()
    try:
        stand_in = StandIn(lambda request: None)
        try:
            assert ssh(LOCAL_USER, LOCAL_PASSWORD, "id -un") == (0, LOCAL_USER), sshd.log()
            assert wait_for(sshd.idle, timeout=30)
            assert {"OpenSession", "Logout"}.isdisjoint(stand_in.types())
        finally:
            stand_in.close()
    finally:
        machine.agent.start()


def test_a_revoked_or_locked_out_user_signs_in_nowhere(machine, sshd):
    """The backend revokes a user who signed in over ssh: with the backend away that user is
    refused while another cached user still signs in offline; and with the agent stopped no
    domain user signs in at all, whatever sssd's own credential cache holds."""
    sim = machine.sim
    revoked, other, locked = (f"{name}@{DOMAIN}" for name in ("ivan", "judy", "ken"))
    for user in (revoked, other, locked):
        assert ssh(user, USERS[user], "id -u") == (0, uid_of(user)), sshd.log()
        assert wait_for(lambda: f"offline verifier stored for {user}\n" in machine.log())
    sim.push(json.dumps({"message": f"revoke {revoked}"}))
    assert wait_for(lambda: f"{revoked} forgotten: revoked by the backend" in machine.log())
    lost_links = machine.log().count(LINK_LOST)
    sim.stop("backend")
    try:
        assert wait_for(lambda: machine.log().count(LINK_LOST) > lost_links)
        assert ssh(revoked, USERS[revoked], "true")[0] != 0
        assert ssh(other, USERS[other], "id -u") == (0, uid_of(other)), sshd.log()
        for _ in range(5):
            assert ssh(locked, "guess", "true")[0] != 0
        assert ssh(locked, USERS[locked], "true")[0] != 0
        assert f"offline sign-in of {locked} refused: locked out" in machine.log()

        machine.agent.stop()
        for user in (revoked, locked, other):
            assert ssh(user, USERS[user], "true")[0] != 0, user
    finally:
        machine.agent.start()
        sim.start("backend")
    sim.wait_link(messages=0, timeout=45)
