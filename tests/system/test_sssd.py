"""The real login stack, end to end: Debian's sssd, libnss-sss and libpam-sss installed in the
sandbox next to the zeb-agent package, the installed daemon joined to the simulated domain, and
sssd run on the configuration the join wrote. Look-ups go getent -> nss_sss -> sssd -> proxy
provider -> libnss_zeb.so.2 -> daemon; sign-ins go pamtester -> the distribution's common-auth
-> pam_sss -> sssd -> proxy provider -> PAM service "zeb_pam" -> libzeb_pam.so -> daemon.

The tests share one joined machine and run in file order; each leaves both daemons running."""
import json
import socket
import subprocess
import time
from pathlib import Path
from urllib.parse import parse_qsl

import pytest

import workstation
from conftest import Daemon, agent_config
from zeb import AGENT_DIR, CONFIG_PATH, request, run_pamtester, wait_for

DOMAIN = "quorvex"
SSSD_CONF = Path("/etc/sssd/sssd.conf")
# Through sssd the PAM service sees the fully qualified name, so that is what the identity
# server is asked about.
NAMES = ("alice", "bob", "carol", "dave", "erin", "frank", "grace")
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
SSSD_NSS_SOCKET = Path("/var/lib/sss/pipes/nss")
SSSD_PROCESSES = ("sssd", "sssd_be", "sssd_nss", "sssd_pam")


def getent(database, key, service=None):
    """getent's status and output; with a service, asks that NSS service only."""
    only = ["-s", service] if service else []
    result = subprocess.run(["getent", *only, database, key], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.strip()


def sign_in(user, password, *operations):
    return run_pamtester(LOGIN_SERVICE, user, password, *(operations or ("authenticate",)))


def running(names):
    found = set()
    for comm in Path("/proc").glob("[0-9]*/comm"):
        try:
            found.add(comm.read_text().strip())
        except OSError:
            pass
    return found & set(names)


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
                                                       OFFLINE_FAILED_LOGIN_DELAY_MINUTES=LOCK_OUT / 60)))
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


ZEBCTL = "/usr/bin/zebctl"
# The package's profile that puts the agent's module in common-session.
PAM_PROFILES = Path("/usr/share/pam-configs")


def check():
    """zebctl check: its exit status and {step: "ok" or the failure's text}."""
    result = subprocess.run([ZEBCTL, "check"], capture_output=True, text=True, timeout=120)
    outcomes = {}
    for line in result.stdout.splitlines():
        passed, rest = line.startswith("ok   "), line[5:]
        step, detail = (rest.split(" (", 1)[0], "ok") if passed else rest.split(": ", 1)
        outcomes[step] = detail
    assert len(outcomes) == 8 and result.stderr == "", result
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
    session = outcomes.pop("the session stack names the agent's module")
    assert set(outcomes.values()) == {"ok"}, outcomes
    if session != "ok" and not any("libzeb_pam" in p.read_text() for p in PAM_PROFILES.iterdir()):
        pytest.xfail("the package does not put its module in common-session yet")
    assert (status, session) == (0, "ok")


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
