"""Fixtures for system tests: the real daemon, started inside the sandbox, over real TCP.

These tests write /etc and bind port 8549, so they refuse to run outside tests/sandbox.
"""
import os
import shutil
import signal
import subprocess
from pathlib import Path

import json
import sys

import pytest

from workstation import build_package
from zeb import AGENT_DIR, CONFIG_PATH, LOG_PATH, PORT, StandIn, wait_for, wait_for_port

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
from control import running_simulator  # noqa: E402

BUILD_DIR = Path(os.environ.get("ZEB_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
AGENT = BUILD_DIR / "zeb-agent"
ZEBCTL = BUILD_DIR / "zebctl"

# Fixed ports: the sandbox's network is private, so nothing else can hold them.
BACKEND_PORT = 8080
IDENTITY_PORT = 8443
CONTROL_PORT = 8099
# Commands the daemon runs that must not act on the test machine; their stubs record the words.
STUBBED_COMMANDS = ("pam-auth-update", "sss_cache", "systemctl", "usermod", "chown", "apt-get", "pkcon")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "sanitized: run again by scripts/test against the sanitizer builds (build-asan, build-tsan)")
    config.addinivalue_line(
        "markers", "concurrency: run again by scripts/test against the sanitizer builds (build-asan, build-tsan)")


@pytest.fixture(scope="session", autouse=True)
def inside_sandbox():
    if os.environ.get("ZEB_SANDBOX") != "1":
        pytest.exit("system tests must run inside tests/sandbox", returncode=2)


class Daemon:
    """One run of zeb-agent with its standard output and error kept in files."""

    def __init__(self, workdir: Path, stubs: Path = None, program: Path = AGENT):
        self.workdir = workdir
        self.stubs = stubs
        self.program = program
        self.process = None
        self.stdout_path = workdir / "stdout"
        self.stderr_path = workdir / "stderr"

    def start(self, args=(), wait=True, prefix=(), pass_fds=(), env_extra=None):
        env = dict(os.environ, **(env_extra or {}))
        if self.stubs is not None:
            env.update(PATH=f"{self.stubs}:{os.environ['PATH']}", ZEB_STUB_LOG=str(self.workdir / "commands"))
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.process = subprocess.Popen([*prefix, str(self.program), *args], stdout=out, stderr=err, env=env,
                                            pass_fds=pass_fds)
        if wait:
            wait_for_port(PORT, process=self.process)
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def terminate(self, timeout=30):
        """Stops the daemon as the service manager does (SIGTERM); returns its exit status."""
        self.process.terminate()
        return self.process.wait(timeout=timeout)

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def log(self):
        """The active log file's text; empty while there is none: before the daemon's first line,
        and for the instant a rotation moves the file aside before the next one is opened."""
        try:
            return LOG_PATH.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def set_command_status(self, name, status):
        (self.workdir / f"status-{name}").write_text(str(status))

    def hold_command(self, name):
        """The next runs of the command wait, once they have recorded their words, until released."""
        (self.workdir / f"hold-{name}").touch()

    def release_command(self, name):
        (self.workdir / f"hold-{name}").unlink(missing_ok=True)

    def command_environment(self, name):
        path = self.workdir / f"env-{name}"
        return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)

    def commands(self):
        path = self.workdir / "commands"
        return path.read_text().splitlines() if path.exists() else []


# Records its words (and its environment) beside the daemon's run directory, waits while
# "hold-<name>" exists there, then exits with the status written in "status-<name>", 0 by default.
STUB = """#!/bin/sh
name=$(basename "$0")
dir=$(dirname "$ZEB_STUB_LOG")
printf "%s\\n" "$name $*" >> "$ZEB_STUB_LOG"
env > "$dir/env-$name"
while [ -e "$dir/hold-$name" ]; do sleep 0.05; done
exit "$(cat "$dir/status-$name" 2>/dev/null || echo 0)"
"""


def make_stubs(parent):
    """Makes parent/stubs, holding STUB under the name of each stubbed command; returns it."""
    directory = parent / "stubs"
    directory.mkdir(parents=True)
    for name in STUBBED_COMMANDS:
        stub = directory / name
        stub.write_text(STUB)
        stub.chmod(0o755)
    return directory


@pytest.fixture
def stubs(tmp_path):
    """A directory early on PATH whose programs record their arguments instead of acting."""
    return make_stubs(tmp_path)


@pytest.fixture
def clean_etc():
    """Each test starts from a machine where the agent never ran."""
    shutil.rmtree(AGENT_DIR, ignore_errors=True)
    AGENT_DIR.mkdir(mode=0o755)
    yield AGENT_DIR
    shutil.rmtree(AGENT_DIR, ignore_errors=True)


HOST_FILES = (Path("/etc/sssd/sssd.conf"), Path("/etc/polkit-1/localauthority.conf.d/99-zeb.conf"),
              Path("/etc/gdm3/daemon.conf"))


@pytest.fixture
def host_dirs():
    """The directories a desktop host has for the files a join writes; /etc/group as it was."""
    for path in HOST_FILES:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)
    group = Path("/etc/group").read_text()
    yield
    Path("/etc/group").write_text(group)
    for path in HOST_FILES:
        path.unlink(missing_ok=True)


@pytest.fixture
def daemon_factory(tmp_path, stubs, clean_etc, host_dirs):
    """Creates daemons that the test starts itself, with an optional configuration text and
    another program than the build directory's zeb-agent if given."""
    started = []

    def make(config=None, program=AGENT):
        if config is not None:
            CONFIG_PATH.write_text(config if isinstance(config, str) else json.dumps(config, indent=2))
        workdir = tmp_path / f"run{len(started)}"
        workdir.mkdir()
        daemon = Daemon(workdir, stubs, program)
        started.append(daemon)
        return daemon

    yield make
    for daemon in started:
        daemon.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report carries the end of each of its daemons' standard error, where a
    sanitizer writes what ended the daemon."""
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    workdir = item.funcargs.get("tmp_path")
    if workdir is None:
        return
    for index, path in enumerate(sorted(Path(workdir).glob("run*/stderr"))):
        lines = path.read_text(errors="replace").splitlines()[-200:]
        if any(line.strip() for line in lines):
            report.sections.append((f"daemon {index} stderr (last 200 lines, cut at 400 characters)",
                                    "\n".join(line[:400] for line in lines)))


@pytest.fixture
def daemon(daemon_factory):
    """A running daemon with the default configuration."""
    return daemon_factory().start()


@pytest.fixture
def linked(daemon_factory, sim):
    """A daemon joined to the simulator with its link up and its hello received (daemon.link)."""
    daemon = daemon_factory(agent_config(sim)).start()
    daemon.link = sim.wait_link(messages=1)
    return daemon


def link_down(sim, daemon):
    """Stops the simulated backend and waits until the daemon has seen its link end."""
    sim.stop("backend")
    assert wait_for(lambda: "(onRead) ec == " in daemon.log())


@pytest.fixture
def stand_in_factory():
    """Starts stand-in daemons on the daemon's port: stand_in_factory(answer) gives a running
    zeb.StandIn answering each request with answer(request bytes). All are closed afterwards."""
    started = []

    def start(answer):
        started.append(StandIn(answer))
        return started[-1]

    yield start
    for server in started:
        server.close()


@pytest.fixture(scope="session")
def zeb_deb(tmp_path_factory):
    """The zeb-agent Debian package built from the build directory."""
    return build_package(BUILD_DIR, tmp_path_factory.mktemp("deb"))


@pytest.fixture(scope="session")
def simulator_session(tmp_path_factory):
    log = tmp_path_factory.mktemp("sim") / "simulator.log"
    with running_simulator(backend_port=BACKEND_PORT, identity_port=IDENTITY_PORT,
                           control_port=CONTROL_PORT, log=log) as simulator:
        yield simulator


@pytest.fixture
def sim(simulator_session):
    """The domain simulator, back in its start-up state for each test."""
    simulator_session.reset()
    return simulator_session


def agent_config(sim, **overrides):
    """A configuration that points the agent at the simulator, both servers over verified TLS."""
    config = {
        "BACKEND_SERVER_IP": "127.0.0.1",
        "BACKEND_SERVER_PORT": str(BACKEND_PORT),
        "BACKEND_TLS": True,
        "BACKEND_CA_FILE": sim.ca_file,
        "KEYCLOAK_SERVER_IP": "127.0.0.1",
        "KEYCLOAK_SERVER_PORT": str(IDENTITY_PORT),
        "KEYCLOAK_CLIENT_ID": "zeb-agent",
        "KEYCLOAK_CA_FILE": sim.ca_file,
        "AUTO_JOIN": True,
        "ENABLE_OFFLINE": True,
        "LOGGING_FILE": True,
        "LOGGING_STDOUT": False,
        "LOGGING_LEVEL": "trace",
        "HTTP_TIMEOUT_SECONDS": 2,
    }
    config.update(overrides)
    return config


# An ordinary user's listener on [::1] at the daemon's port with its accept queue full: a
# connection request to it is dropped, so a client trying it waits until its connect bound.
FULL_LISTENER = """
import select, socket, sys
port = int(sys.argv[1])
listener = socket.socket(socket.AF_INET6)
listener.bind(("::1", port))
listener.listen(0)
held = []
while True:
    client = socket.socket(socket.AF_INET6)
    client.setblocking(False)
    client.connect_ex(("::1", port))
    held.append(client)
    if not select.select([], [client], [], 0.2)[1]:
        break
print("full", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def full_ipv6_listener():
    """Runs FULL_LISTENER as uid 65534, with "localhost" naming ::1 before 127.0.0.1."""
    hosts = Path("/etc/hosts")
    original = hosts.read_text()
    hosts.write_text("::1 localhost\n" + original)
    process = subprocess.Popen([sys.executable, "-c", FULL_LISTENER, str(PORT)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, user=65534, group=65534)
    try:
        assert process.stdout.readline() == "full\n"
        yield
    finally:
        process.kill()
        process.wait()
        hosts.write_text(original)
