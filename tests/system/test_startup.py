"""Daemon start-up: order, the mkhomedir command, fatal start-up errors, the version."""
import re
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_DIR
from zeb import PORT, request


def test_start_up_order_and_mkhomedir(daemon):
    log = daemon.log()
    started = log.index("(start) zeb-agent started")
    assert log.index("===Configuration===") < started < log.index("(accept) accept called")
    # Run once, as an argument vector (the stub records exactly the words it got).
    assert daemon.commands() == ["pam-auth-update --enable mkhomedir"]
    assert request(b"{}")["status"] is False


@pytest.fixture
def session_stack_with_mkhomedir():
    stack = Path("/etc/pam.d/common-session")
    original = stack.read_text() if stack.exists() else None
    stack.parent.mkdir(parents=True, exist_ok=True)
    stack.write_text("session\trequired\tpam_unix.so\nsession optional\tpam_mkhomedir.so\n")
    yield
    if original is None:
        stack.unlink()
    else:
        stack.write_text(original)


def test_mkhomedir_already_enabled_runs_no_command(session_stack_with_mkhomedir, daemon):
    assert request(b"{}")["status"] is False
    assert daemon.commands() == []


def test_command_line_arguments_are_ignored(daemon_factory):
    daemon = daemon_factory().start(args=["--help", "-x", "extra"])
    assert request(b"{}")["status"] is False
    assert daemon.alive()


def test_port_in_use_exits_with_status_1(daemon_factory):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", PORT))
    holder.listen()
    try:
        daemon = daemon_factory().start(wait=False)
        assert daemon.process.wait(timeout=20) == 1
    finally:
        holder.close()
    assert "cannot listen on 127.0.0.1:8549: Address already in use" in daemon.stderr()
    # Logged before the bind, and nothing served after it.
    assert "zeb-agent started" in daemon.log()
    assert "accept called" not in daemon.log()
    assert "HandlerMap called" not in daemon.log()


def test_second_daemon_exits_while_the_first_serves(daemon, daemon_factory):
    second = daemon_factory().start(wait=False)
    assert second.process.wait(timeout=20) == 1
    assert daemon.alive()
    assert request(b"{}")["status"] is False


def test_missing_machine_id_is_fatal(daemon_factory, tmp_path):
    machine_id = "/etc/machine-id"
    saved = open(machine_id).read()
    subprocess.run(["rm", "-f", machine_id], check=True)
    try:
        daemon = daemon_factory().start(wait=False)
        assert daemon.process.wait(timeout=20) == 1
        assert daemon.stderr().strip().endswith("/etc/mahcine-id open failed.")
    finally:
        with open(machine_id, "w") as f:
            f.write(saved)


@pytest.mark.parametrize("program", ["zeb-agent", "zebctl"])
def test_version_is_the_projects(program):
    project = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(zeb-agent VERSION (\S+)", project).group(1)
    result = subprocess.run([str(BUILD_DIR / program), "--version"], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"zeb-agent {version}\n", "")


def test_the_first_log_line_names_the_version(daemon_factory):
    # Even before the warnings about the logging keys themselves.
    daemon = daemon_factory(config={"LOGGING_FILE": True, "LOGGING_STDOUT": False}).start()
    first, second = daemon.log().splitlines()[:2]
    assert re.search(r"<info> \(setUpLogging\) zeb-agent \d+\.\d+\.\d+$", first), first
    assert "<warning> (setUpLogging) configuration key LOGGING_LEVEL is missing" in second
