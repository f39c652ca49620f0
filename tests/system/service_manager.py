"""A stand-in for the service manager inside the sandbox, which has no init system: it holds the
listeners of the installed zeb-agent.socket and runs zeb-agent.service's ExecStart with them
(LISTEN_FDS), as the real one does, and answers the systemctl commands the package's maintainer
scripts send (through deb-systemd-invoke): daemon-reload, start, stop, restart, try-restart,
is-active and is-enabled. Each command and what it did (the daemons stopped and started, with
their process ids) goes to a journal file, so a test can see a restart happen.

    manager = ServiceManager(workdir).start()   # the socket's listeners and the service
    env = manager.client_environment()          # PATH with the systemctl stand-in first
    subprocess.run(["dpkg", "-i", deb], env=env)
    manager.journal(); manager.pid(); manager.stop()

Units other than zeb-agent's are unknown to it: their commands are written to the journal and
do nothing. The manager runs as a process of its own, so the daemon outlives none of the test's
threads, and ends with the test (stop(), or the sandbox's end).
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

UNIT_DIR = Path("/usr/lib/systemd/system")
SERVICE, SOCKET = "zeb-agent.service", "zeb-agent.socket"

# The systemctl stand-in: hands its words to the manager and prints its answer.
SYSTEMCTL = """#!/usr/bin/python3
import json, os, socket, sys
with socket.socket(socket.AF_UNIX) as s:
    s.connect(os.environ["ZEB_SERVICE_MANAGER"])
    s.sendall(json.dumps(sys.argv[1:]).encode() + b"\\n")
    answer = json.loads(s.makefile().readline())
sys.stdout.write(answer["output"])
sys.exit(answer["status"])
"""


def unit_values(path, key):
    """The values of `key=` lines of a unit file, in order."""
    values = []
    for line in Path(path).read_text().splitlines():
        name, _, value = line.partition("=")
        if name.strip() == key:
            values.append(value.strip())
    return values


class Manager:
    """The manager's own process: the listeners, the service's process, the command loop."""

    def __init__(self, control, journal, output):
        self.control = control
        self.journal = open(journal, "a", buffering=1)
        self.output = output
        self.listeners = []
        self.process = None

    def note(self, text):
        self.journal.write(f"{time.time():.3f} {text}\n")

    def open_socket(self):
        if self.listeners:
            return
        for address in unit_values(UNIT_DIR / SOCKET, "ListenStream"):
            if address.startswith("/"):
                Path(address).parent.mkdir(mode=0o755, parents=True, exist_ok=True)
                Path(address).unlink(missing_ok=True)
                listener = socket.socket(socket.AF_UNIX)
                listener.bind(address)
                mode = (unit_values(UNIT_DIR / SOCKET, "SocketMode") or ["0666"])[-1]
                os.chmod(address, int(mode, 8))
            else:
                host, _, port = address.rpartition(":")
                listener = socket.socket(socket.AF_INET)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((host, int(port)))
            listener.listen(socket.SOMAXCONN)
            self.listeners.append((address, listener))
        self.note(f"listening on {', '.join(a for a, _ in self.listeners)}")

    def close_socket(self):
        for address, listener in self.listeners:
            listener.close()
            if address.startswith("/"):
                Path(address).unlink(missing_ok=True)
        if self.listeners:
            self.note("listeners closed")
        self.listeners = []

    def running(self):
        return self.process is not None and self.process.poll() is None

    def start_service(self):
        if self.running():
            return
        self.open_socket()
        [command] = unit_values(UNIT_DIR / SERVICE, "ExecStart")
        fds = [listener.fileno() for _, listener in self.listeners]

        def hand_over():
            # The listeners become descriptors 3, 4, ... of the daemon, as the real manager does.
            moved = [os.dup(fd) for fd in fds]
            for index, fd in enumerate(moved):
                os.dup2(fd, 3 + index)
        env = dict(os.environ, LISTEN_FDS=str(len(fds)),
                   LISTEN_FDNAMES=":".join(SOCKET for _ in fds))
        env.pop("ZEB_SERVICE_MANAGER", None)
        with open(self.output, "ab") as out:
            # LISTEN_PID must be the daemon's own: the shell sets it and execs in its place.
            self.process = subprocess.Popen(
                ["/bin/sh", "-c", 'LISTEN_PID=$$ exec "$0" "$@"', *command.split()], env=env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=out, preexec_fn=hand_over,
                pass_fds=tuple(range(3, 3 + len(fds))))
        self.note(f"started {SERVICE}: pid {self.process.pid} {command}")

    def stop_service(self):
        if not self.running():
            return
        pid = self.process.pid
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.note(f"stopped {SERVICE}: pid {pid}")

    def command(self, words):
        words = [w for w in words if not w.startswith("-")]
        self.note("systemctl " + " ".join(words))
        if not words:
            return 1, ""
        action, units = words[0], [u if "." in u else u + ".service" for u in words[1:]]
        if action == "daemon-reload":
            return 0, ""
        ours = [u for u in units if u in (SERVICE, SOCKET)]
        if action == "is-active":
            active = SERVICE in ours and self.running() or SOCKET in ours and bool(self.listeners)
            return (0, "active\n") if active else (3, "inactive\n")
        if action == "is-enabled":
            return (0, "enabled\n") if ours else (4, "not-found\n")
        for unit in ours:
            self.act(action, unit)
        return 0, ""

    def act(self, action, unit):
        if unit == SOCKET:
            if action == "stop":
                self.close_socket()
            elif action in ("start", "restart"):
                self.open_socket()
            return
        if action == "stop":
            self.stop_service()
        elif action == "start":
            self.start_service()
        elif action == "restart" or action == "try-restart" and self.running():
            self.stop_service()
            self.start_service()

    def serve(self):
        server = socket.socket(socket.AF_UNIX)
        server.bind(self.control)
        server.listen(16)
        signal.signal(signal.SIGTERM, lambda *_: (self.stop_service(), self.close_socket(), sys.exit(0)))
        self.start_service()
        print("ready", flush=True)
        while True:
            connection, _ = server.accept()
            with connection:
                words = json.loads(connection.makefile().readline())
                try:
                    status, output = self.command(words)
                except Exception as error:  # a broken command answers as systemctl would
                    self.note(f"failed: {error!r}")
                    status, output = 1, f"{error}\n"
                connection.sendall(json.dumps({"status": status, "output": output}).encode() + b"\n")


class ServiceManager:
    """The test's handle on the manager's process."""

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.control = self.workdir / "control"
        self.journal_path = self.workdir / "journal"
        self.output_path = self.workdir / "zeb-agent.output"
        self.bin = self.workdir / "bin"
        self.process = None

    def start(self):
        self.bin.mkdir(parents=True, exist_ok=True)
        (self.bin / "systemctl").write_text(SYSTEMCTL)
        (self.bin / "systemctl").chmod(0o755)
        # The package's scripts ask systemd only when it runs.
        Path("/run/systemd/system").mkdir(parents=True, exist_ok=True)
        self.process = subprocess.Popen([sys.executable, __file__, str(self.control), str(self.journal_path),
                                         str(self.output_path)], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "ready\n", "the service manager did not start"
        return self

    def client_environment(self):
        return dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", ZEB_SERVICE_MANAGER=str(self.control))

    def systemctl(self, *words):
        return subprocess.run(["systemctl", *words], env=self.client_environment(), capture_output=True, text=True)

    def journal(self):
        return self.journal_path.read_text().splitlines() if self.journal_path.exists() else []

    def pid(self):
        """The process id of the running daemon, from the journal's last start; None when stopped."""
        started = [int(line.split(" pid ")[1].split()[0]) for line in self.journal() if f"started {SERVICE}" in line]
        stopped = [int(line.split(" pid ")[1].split()[0]) for line in self.journal() if f"stopped {SERVICE}" in line]
        return started[-1] if started and started[-1] not in stopped else None

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        Path("/run/systemd/system").rmdir()


if __name__ == "__main__":
    Manager(*sys.argv[1:4]).serve()
