"""Fixtures for system tests: the real daemon, started inside the sandbox, over real TCP.

These tests write /etc and bind port 8549, so they refuse to run outside tests/sandbox.
"""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from zeb import AGENT_DIR, CONFIG_PATH, LOG_PATH, PORT, wait_for_port

BUILD_DIR = Path(os.environ.get("ZEB_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
AGENT = BUILD_DIR / "zeb-agent"


@pytest.fixture(scope="session", autouse=True)
def inside_sandbox():
    if os.environ.get("ZEB_SANDBOX") != "1":
        pytest.exit("system tests must run inside tests/sandbox", returncode=2)


class Daemon:
    """One run of zeb-agent with its standard output and error kept in files."""

    def __init__(self, workdir: Path, stubs: Path):
        self.workdir = workdir
        self.stubs = stubs
        self.process = None
        self.stdout_path = workdir / "stdout"
        self.stderr_path = workdir / "stderr"

    def start(self, args=(), wait=True, prefix=()):
        env = dict(os.environ, PATH=f"{self.stubs}:{os.environ['PATH']}", ZEB_STUB_LOG=str(self.workdir / "commands"))
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.process = subprocess.Popen([*prefix, str(AGENT), *args], stdout=out, stderr=err, env=env)
        if wait:
            wait_for_port(PORT, process=self.process)
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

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
        return LOG_PATH.read_text(errors="replace") if LOG_PATH.exists() else ""

    def commands(self):
        path = self.workdir / "commands"
        return path.read_text().splitlines() if path.exists() else []


@pytest.fixture
def stubs(tmp_path):
    """A directory early on PATH whose programs record their arguments instead of acting."""
    directory = tmp_path / "stubs"
    directory.mkdir()
    for name in ("pam-auth-update",):
        stub = directory / name
        stub.write_text('#!/bin/sh\nprintf "%s\\n" "$(basename "$0") $*" >> "$ZEB_STUB_LOG"\n')
        stub.chmod(0o755)
    return directory


@pytest.fixture
def clean_etc():
    """Each test starts from a machine where the agent never ran."""
    shutil.rmtree(AGENT_DIR, ignore_errors=True)
    AGENT_DIR.mkdir(mode=0o755)
    yield AGENT_DIR
    shutil.rmtree(AGENT_DIR, ignore_errors=True)


@pytest.fixture
def daemon_factory(tmp_path, stubs, clean_etc):
    """Creates daemons that the test starts itself, with an optional configuration text."""
    started = []

    def make(config=None):
        if config is not None:
            CONFIG_PATH.write_text(config)
        workdir = tmp_path / f"run{len(started)}"
        workdir.mkdir()
        daemon = Daemon(workdir, stubs)
        started.append(daemon)
        return daemon

    yield make
    for daemon in started:
        daemon.stop()


@pytest.fixture
def daemon(daemon_factory):
    """A running daemon with the default configuration."""
    return daemon_factory().start()
