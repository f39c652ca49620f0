"""The daemon under a long mixed load while its servers misbehave, measured minute by minute.

Run inside the sandbox, after a build (ZEB_BUILD_DIR or --build picks the build directory):

    tests/sandbox /usr/bin/python3 tests/bench/soak.py [--build DIR] [--minutes N | --seconds N]

For N minutes (5 by default) the real daemon, joined to the domain simulator, serves:
8 look-up clients asking for cached users at a fixed pace (one request every 20 ms each), one
client asking for users not cached yet (every 0.5 s), a Login every second with an OpenSession
and Logout pair every other second, and a Status every 2 s, all as root. Meanwhile, every minute,
the simulated backend and identity server close the link, stop answering pings, refuse
upgrades (with a Retry-After), answer sign-ins after 8 s, fail and then hang look-ups, and stop
for 30 s; they come back with the identity server answering after 8 s until 14 s into the next
minute, so that the sign-ins made offline meanwhile are repeated online while it waits.

Printed per minute: the cached look-ups' p50 and p99, timed from the moment each request was
due, so that the requests a blocked client could not send count with the wait they would have
had; the uncached look-ups' p50 and worst; requests sent and answered; the daemon's VmRSS,
open descriptors and threads at the minute's end.

The exit status is 1 when the daemon died, a request got no answer, or a sanitizer reported in
the daemon's standard error; the figures themselves are never judged.
"""
import argparse
import itertools
import json
import math
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))
sys.path.insert(0, str(HERE.parent / "sim"))
from conftest import (BACKEND_PORT, CONTROL_PORT, IDENTITY_PORT, Daemon, agent_config,  # noqa: E402
                      make_stubs)
from control import running_simulator  # noqa: E402
from request_rate import percentile  # noqa: E402
from zeb import AGENT_DIR, CONFIG_PATH, PORT, read_raw, wait_for  # noqa: E402

DOMAIN = "quorvex"
LOOKUP_CLIENTS = 8
LOOKUP_INTERVAL = 0.020
UNCACHED_INTERVAL = 0.5
STATUS_INTERVAL = 2.0
# A request that gets no answer within this long is lost: every bound of the daemon is shorter.
ANSWER_BOUND = 60.0
HTTP_TIMEOUT_SECONDS = 10
CACHED = [f"soak-c{i}@{DOMAIN}" for i in range(64)]
UNCACHED = [f"soak-u{i}@{DOMAIN}" for i in range(8000)]
SIGNING_IN = {"alice": "alice-pass", "bob": "bob-pass"}
LOOKUPS = "/api/v1/users/"
SIGN_IN = "/api/v1/auth"
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:")


def directory():
    """Only the members the daemon reads: the simulator takes at most 1 MiB in one request."""
    records = [{"userId": name, "uid": {"id": 50200 + i}} for i, name in enumerate(CACHED)]
    records += [{"userId": name, "uid": {"id": 51000 + i}} for i, name in enumerate(UNCACHED)]
    records += [{"userId": f"{name}@{DOMAIN}", "uid": {"id": 50101 + i}} for i, name in enumerate(SIGNING_IN)]
    return records


def fault_schedule(sim):
    """(second of the minute, what happens, action). The identity server stays slow from the
    servers' return at 55 s to 14 s into the next minute: the link comes back within that time
    (after up to 30 s of backoff), with the sign-ins made offline meanwhile still to repeat."""
    identity_slow = lambda: sim.fault("identity", "POST", sim.token_path, action="delay", delay=8, times=None)
    backend_slow = lambda: sim.fault("backend", "POST", SIGN_IN, action="delay", delay=8, times=None)
    return [
        (2, "the backend closes the link", lambda: sim.close_links(mode="frame")),
        (5, "pings go unanswered", lambda: sim.silence(True)),
        (13, "pings are answered", lambda: sim.silence(False)),
        (14, "faults cleared; the link drops; upgrades refused twice (503, Retry-After 3)",
         lambda: (sim.clear_faults(), sim.refuse_upgrades(status=503, times=2, retry_after=3),
                  sim.close_links(mode="drop"))),
        (16, "both servers answer sign-ins after 8 s; look-ups fail",
         lambda: (identity_slow(), backend_slow(), sim.fault("backend", "GET", LOOKUPS, status=500, times=None))),
        (20, "look-ups hang", lambda: (sim.clear_faults(), identity_slow(), backend_slow(),
                                       sim.fault("backend", "GET", LOOKUPS, action="hang", times=None))),
        (24, "faults cleared", sim.clear_faults),
        (25, "backend and identity server stopped", lambda: (sim.stop("backend"), sim.stop("identity"))),
        (55, "both back, sign-ins answered after 8 s",
         lambda: (identity_slow(), sim.start("identity"), sim.start("backend"))),
    ]


class Minutes:
    """What the clients saw, minute by minute, from any thread."""

    def __init__(self, started, seconds):
        self.started = started
        # A request sent as the run ends counts in its last minute.
        self.last = max(0, math.ceil(seconds / 60) - 1)
        self.lock = threading.Lock()
        self.rows = {}
        self.lost = []

    def row(self, at):
        minute = min(int((at - self.started) // 60), self.last)
        return self.rows.setdefault(minute, {"cached": [], "uncached": [], "sent": 0, "answered": 0})

    def sent(self, at):
        with self.lock:
            self.row(at)["sent"] += 1

    def answered(self, at, kind=None, latency=None):
        with self.lock:
            row = self.row(at)
            row["answered"] += 1
            if kind is not None:
                row[kind].append(latency)

    def waited(self, due, latency):
        """A cached look-up its client could not send while it waited for the one before."""
        with self.lock:
            self.row(due)["cached"].append(latency)

    def lose(self, request, error):
        with self.lock:
            self.lost.append((request.get("type"), repr(error)))


def ask(minutes, request, kind=None, due=None):
    """Sends one request on a connection of its own, as the modules do; times it from `due`."""
    sent = time.monotonic()
    minutes.sent(sent)
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=ANSWER_BOUND) as sock:
            sock.sendall(json.dumps(request).encode())
            read_raw(sock, timeout=ANSWER_BOUND)
    except OSError as error:
        minutes.lose(request, error)
        return time.monotonic()
    done = time.monotonic()
    minutes.answered(sent, kind, done - (due if due is not None else sent))
    return done


class Load:
    def __init__(self, minutes, until):
        self.minutes = minutes
        self.until = until
        self.threads = []
        self.uncached = iter(itertools.chain(UNCACHED, (f"soak-x{i}@{DOMAIN}" for i in itertools.count())))

    def start(self):
        for index in range(LOOKUP_CLIENTS):
            self.spawn(self.cached_lookups, index)
        self.spawn(self.uncached_lookups)
        self.spawn(self.sign_ins)
        self.spawn(self.status)

    def spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)

    def join(self):
        deadline = self.until + ANSWER_BOUND + 5
        for thread in self.threads:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))

    def cached_lookups(self, index):
        due = self.minutes.started + index * LOOKUP_INTERVAL / LOOKUP_CLIENTS
        names = itertools.cycle(CACHED[index::LOOKUP_CLIENTS])
        while due < self.until:
            time.sleep(max(0.0, due - time.monotonic()))
            done = ask(self.minutes, {"type": "Lookup", "name": next(names)}, "cached", due)
            due += LOOKUP_INTERVAL
            # The requests that fell due while this one was waiting were never sent; each counts
            # with what it would have waited at least.
            while due < done and due < self.until:
                self.minutes.waited(due, done - due)
                due += LOOKUP_INTERVAL

    def paced(self, interval, action):
        due = self.minutes.started
        while due < self.until:
            time.sleep(max(0.0, due - time.monotonic()))
            action()
            due = max(due + interval, time.monotonic())

    def uncached_lookups(self):
        self.paced(UNCACHED_INTERVAL, lambda: ask(self.minutes, {"type": "Lookup", "name": next(self.uncached)},
                                                  "uncached"))

    def sign_ins(self):
        users = itertools.cycle(SIGNING_IN.items())
        rounds = itertools.count()

        def sign_in():
            user, password = next(users)
            ask(self.minutes, {"type": "Login", "username": user, "password": password})
            if next(rounds) % 2:
                ask(self.minutes, {"type": "OpenSession"})
                ask(self.minutes, {"type": "Logout"})
        self.paced(1.0, sign_in)

    def status(self):
        self.paced(STATUS_INTERVAL, lambda: ask(self.minutes, {"type": "Status"}))


class Faults:
    def __init__(self, sim, started, until):
        self.schedule = fault_schedule(sim)
        self.started = started
        self.until = until
        self.log = []

    def run(self):
        for minute in itertools.count():
            for second, what, action in self.schedule:
                at = self.started + minute * 60 + second
                if at >= self.until:
                    return
                time.sleep(max(0.0, at - time.monotonic()))
                try:
                    action()
                    self.log.append((round(at - self.started), what))
                except Exception as error:  # the control API itself failed: say so, go on
                    self.log.append((round(at - self.started), f"{what} FAILED: {error}"))


def process_figures(pid):
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return {"rss_mb": int(status["VmRSS"].split()[0]) / 1024, "threads": int(status["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def ms(value):
    return f"{value * 1000:9.1f}" if value is not None else f"{'-':>9}"


def print_row(minutes, minute, figures):
    with minutes.lock:
        row = minutes.rows.get(minute, {"cached": [], "uncached": [], "sent": 0, "answered": 0})
    cached, uncached = row["cached"], row["uncached"]
    p = lambda samples, fraction: percentile(samples, fraction) if samples else None
    print(f"{minute + 1:>6} {ms(p(cached, 0.5))} {ms(p(cached, 0.99))} {len(cached):>8} "
          f"{ms(p(uncached, 0.5))} {ms(max(uncached) if uncached else None)} {len(uncached):>5} "
          f"{row['sent']:>7} {row['answered']:>8} {figures['rss_mb']:>8.1f} {figures['fds']:>4} "
          f"{figures['threads']:>7}", flush=True)


def prepare(sim):
    shutil.rmtree(AGENT_DIR, ignore_errors=True)
    AGENT_DIR.mkdir(mode=0o755)
    for folder in ("/etc/sssd", "/etc/polkit-1/localauthority.conf.d"):
        Path(folder).mkdir(parents=True, exist_ok=True)
    sim.reset()
    sim.set_users(SIGNING_IN)
    sim.set_directory(directory())
    CONFIG_PATH.write_text(json.dumps(agent_config(sim, LOGGING_LEVEL="info",
                                                   HTTP_TIMEOUT_SECONDS=HTTP_TIMEOUT_SECONDS)))


def warm_up(sim):
    """Joined and linked, the cached users known, every user signing in with a verifier."""
    sim.wait_link(messages=1, timeout=60)
    for name in CACHED:
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as sock:
            sock.sendall(json.dumps({"type": "Lookup", "name": name}).encode())
            assert json.loads(read_raw(sock, timeout=30))["status"] is not False, name
    for user, password in SIGNING_IN.items():
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as sock:
            sock.sendall(json.dumps({"type": "Login", "username": user, "password": password}).encode())
            assert json.loads(read_raw(sock, timeout=30)) == {"status": True}, user


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path,
                        default=Path(os.environ.get("ZEB_BUILD_DIR", HERE.parents[1] / "build")))
    length = parser.add_mutually_exclusive_group()
    length.add_argument("--minutes", type=float, default=5)
    length.add_argument("--seconds", type=float)
    options = parser.parse_args()
    if os.environ.get("ZEB_SANDBOX") != "1":
        sys.exit("run inside tests/sandbox")
    seconds = options.seconds if options.seconds is not None else options.minutes * 60
    workdir = Path(tempfile.mkdtemp(prefix="zeb-soak-"))
    with running_simulator(backend_port=BACKEND_PORT, identity_port=IDENTITY_PORT, control_port=CONTROL_PORT,
                           log=workdir / "simulator.log") as sim:
        prepare(sim)
        daemon = Daemon(workdir, make_stubs(workdir), options.build.resolve() / "zeb-agent").start()
        try:
            warm_up(sim)
            return soak(sim, daemon, seconds)
        finally:
            daemon.stop()
            # The sandbox's /etc goes with it: the log is kept beside the daemon's output.
            shutil.copytree(AGENT_DIR / "logs", workdir / "logs", dirs_exist_ok=True)
            print(f"the daemon's log, output and commands: {workdir}")


def soak(sim, daemon, seconds):
    started = time.monotonic()
    until = started + seconds
    minutes = Minutes(started, seconds)
    load = Load(minutes, until)
    faults = Faults(sim, started, until)
    threading.Thread(target=faults.run, daemon=True).start()
    load.start()
    print(f"{seconds:.0f} s of load and faults against {daemon.program} (pid {daemon.process.pid}), "
          f"HTTP_TIMEOUT_SECONDS {HTTP_TIMEOUT_SECONDS}; latencies in ms")
    print(f"{'minute':>6} {'cached50':>9} {'cached99':>9} {'cached n':>8} {'uncach50':>9} {'uncachmx':>9} "
          f"{'n':>5} {'sent':>7} {'answered':>8} {'VmRSS MB':>8} {'fds':>4} {'threads':>7}", flush=True)
    # A minute's row is printed once the next one is over, when its slow answers are in.
    sampled = []
    dead = False
    while len(sampled) * 60 < seconds:
        end = min(started + (len(sampled) + 1) * 60, until)
        while time.monotonic() < end and daemon.alive():
            time.sleep(0.2)
        if not daemon.alive():
            dead = True
            break
        sampled.append(process_figures(daemon.process.pid))
        if len(sampled) >= 2:
            print_row(minutes, len(sampled) - 2, sampled[-2])
    load.join()
    for minute in range(max(0, len(sampled) - 1), len(sampled)):
        print_row(minutes, minute, sampled[minute])
    sent = sum(row["sent"] for row in minutes.rows.values())
    answered = sum(row["answered"] for row in minutes.rows.values())
    print(f"in all: {sent} requests sent, {answered} answered")
    print("faults:", "; ".join(f"{at} s {what}" for at, what in faults.log))
    reports = [line for line in daemon.stderr().splitlines() if any(r in line for r in SANITIZER_REPORTS)]
    failures = []
    if dead or not daemon.alive():
        failures.append(f"the daemon died (status {daemon.process.poll()})")
    if minutes.lost or sent != answered:
        failures.append(f"{len(minutes.lost)} requests got no answer: {minutes.lost[:5]}")
    if reports:
        failures.append(f"sanitizer reports: {reports[:5]}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
