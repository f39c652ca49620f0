"""Prints how fast and how lean the daemon answers user look-ups, for one or several build
directories side by side (default: build/) and one or both logging configurations, so that two
builds are measured in the same run:

    tests/sandbox /usr/bin/python3 tests/bench/lookup_bench.py [--build DIR]... \
        [--config default|info]... [--short] [--sssd]

Inside the sandbox it starts the domain simulator, lets each build's daemon join it
automatically (stub programs first on PATH instead of the commands a join runs), fills the
daemon's offline cache with 100 and then 10,000 users while it is stopped, and measures:
getpwnam_r through libnss_zeb.so.2 (on the module's own road, and on the port with the socket
gone), raw Lookup requests on the port and on the Unix socket, look-ups per second, memory,
start-up time, look-ups while a Login or a Join waits on a slow server, sign-in round trips
online and offline beside the same exchanges made directly, and as references a bare loopback
TCP exchange and a bare Unix-socket exchange (one client, and eight client processes).

"default" is the daemon's default logging (trace, to the file and standard output), "info" the
same at info; both are measured unless --config picks one. --short keeps to the offline look-up
figures (a, b, c, d, h). --sssd also measures sssd's responder with its memory cache off,
answering the same cached users (Debian's sssd from .cache/debs, installed into the sandbox),
as the anchor of target (a). The timing runs in lookup_bench_helper.cc, compiled here with g++.
Figures are only printed; nothing is asserted.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))
sys.path.insert(0, str(HERE.parent / "sim"))
from zeb import AGENT_DIR, CONFIG_PATH, DATABASE_PATH, LOG_PATH, PORT, SOCKET_PATH, Client, stored_document  # noqa: E402
from control import running_simulator  # noqa: E402
import workstation  # noqa: E402

DEFAULT_BUILD = HERE.parents[1] / "build"
HELPER_SOURCE = HERE / "lookup_bench_helper.cc"
SOURCE_DIR = HERE.parents[1] / "src"
BACKEND_PORT = 8080
IDENTITY_PORT = 8443
CONTROL_PORT = 8099
STUBBED_COMMANDS = ("pam-auth-update", "sss_cache", "systemctl", "usermod", "chown", "apt-get", "pkcon")
STUB = """#!/bin/sh
printf "%s\\n" "$(basename "$0") $*" >> "$ZEB_STUB_LOG"
exit 0
"""
# Directories a desktop host has for the files a join writes.
HOST_DIRS = ("/etc/sssd", "/etc/polkit-1/localauthority.conf.d", "/etc/gdm3")
JOIN_ADMIN = ("join_admin", "plumbo8806%")
LOGIN_USER = ("alice", "alice-pass")
SMALL, LARGE = 100, 10000
UID_BASE = 50000
WAIT_DELAY = 3  # seconds the simulator holds a Login or a Join while look-ups are timed
WAIT_REPEATS = 3
SIGN_INS = 30
# Between two timed sign-ins: the verifier of the last one is made meanwhile, as it would be
# between two people signing in.
SIGN_IN_GAP = 0.25
# The daemon's logging in each configuration measured.
CONFIGS = {
    "default": {"LOGGING_LEVEL": "trace", "LOGGING_FILE": True, "LOGGING_STDOUT": True},
    "info": {"LOGGING_LEVEL": "info", "LOGGING_FILE": True, "LOGGING_STDOUT": True},
}
# Where the helper's Unix echo server listens.
ECHO_SOCKET = "/run/zeb-bench-echo.sock"


def user_id(index, domain):
    return f"bench{index:05d}@{domain}"


class Daemon:
    """One run of a build's zeb-agent, its output in the run directory."""

    def __init__(self, build, env, workdir):
        self.program = build / "zeb-agent"
        self.env = env
        self.workdir = workdir
        self.process = None

    def start(self):
        with open(self.workdir / "stdout", "ab") as out, open(self.workdir / "stderr", "ab") as err:
            self.process = subprocess.Popen([str(self.program)], stdout=out, stderr=err, env=self.env)
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def memory(self):
        """(VmRSS, VmHWM) in KiB."""
        fields = {}
        for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
        return int(fields["VmRSS"]), int(fields["VmHWM"])


def wait(predicate, timeout, what, required=True):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    if required:
        raise TimeoutError(f"no {what} within {timeout} s")
    print(f"  note: no {what} within {timeout} s; going on", flush=True)
    return None


def link_ids(sim):
    return {link["id"] for link in sim.links()}


def wait_new_link(sim, known, timeout=30):
    """Waits for a link that was not in `known`, open and with the daemon's hello."""
    def probe():
        fresh = [l for l in sim.links() if l["id"] not in known and l["open"] and l["messages"]]
        return fresh[-1] if fresh else None
    return wait(probe, timeout, "new websocket link")


def backend_sockets_open():
    """Whether some local socket still holds a connection to the backend's port: the daemon's
    link stays ESTABLISHED or CLOSE_WAIT until the daemon has read its end."""
    port = f"{BACKEND_PORT:04X}"
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[2].endswith(":" + port) and fields[3] in ("01", "08"):
            return True
    return False


def take_link_down(sim):
    """Stops the simulated backend and waits until the daemon has seen its link end."""
    sim.stop("backend")
    log_says = lambda: LOG_PATH.exists() and "(onRead) ec == " in LOG_PATH.read_text(errors="replace")
    wait(lambda: not backend_sockets_open() or log_says(), 15, "end of the link seen by the daemon",
         required=False)
    time.sleep(0.3)


def write_cache(users, domain):
    cache = {}
    for index in range(1, users + 1):
        cache[f"{user_id(index, domain)}_uid"] = str(UID_BASE + index)
        cache[str(UID_BASE + index)] = user_id(index, domain)
    with sqlite3.connect(DATABASE_PATH) as db:
        db.execute("INSERT OR REPLACE INTO JsonEntry(Name, JsonDocument) VALUES(?, ?)",
                   ("CACHE", json.dumps(cache, separators=(",", ":"))))


def directory_records(users, domain):
    # Only the members the daemon reads: the simulator takes at most 1 MiB in one request.
    return [{"userId": user_id(index, domain), "uid": {"id": UID_BASE + index}}
            for index in range(1, users + 1)]


class Bench:
    def __init__(self, build, sim, helper, workdir, logging=CONFIGS["default"], short=False):
        self.build = build
        self.sim = sim
        self.helper = helper
        self.workdir = workdir
        self.logging = logging
        self.short = short
        self.figures = {}
        stubs = workdir / "stubs"
        stubs.mkdir(parents=True, exist_ok=True)
        for name in STUBBED_COMMANDS:
            (stubs / name).write_text(STUB)
            (stubs / name).chmod(0o755)
        self.env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}",
                        ZEB_STUB_LOG=str(workdir / "commands"))
        self.nss_env = dict(self.env, LD_LIBRARY_PATH=str(build))
        self.domain = None
        self.daemon = None

    def run_helper(self, *args, env=None, timeout=300):
        result = subprocess.run([str(self.helper), *map(str, args)], env=env or self.env,
                                capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"helper {args[0]} failed ({result.returncode}): {result.stderr.strip()}")
        return json.loads(result.stdout)

    def start_daemon(self):
        # A socket file an earlier daemon left is not this build's road.
        SOCKET_PATH.unlink(missing_ok=True)
        known = link_ids(self.sim)
        self.daemon = Daemon(self.build, self.env, self.workdir).start()
        wait_new_link(self.sim, known)
        return self.daemon

    def stop_daemon(self):
        if self.daemon is not None:
            self.daemon.stop()
            self.daemon = None

    def measure(self, key, function, *args, **kwargs):
        """Keeps one figure; a figure that cannot be taken is shown as "-" and the run goes on."""
        try:
            self.figures[key] = function(*args, **kwargs)
        except Exception as error:  # noqa: BLE001 - any failure of one figure is reported
            print(f"  {key}: not measured: {error!r}", flush=True)
            self.figures[key] = None
        return self.figures[key]

    def fresh(self, first, span, count, seconds, times=False):
        extra = ["times"] if times else []
        return self.run_helper("raw", "fresh", self.domain, first, span, count, seconds, *extra)

    def on_socket(self, *args, **kwargs):
        """The helper asking the daemon on its Unix socket instead of its port."""
        return self.run_helper("--socket", SOCKET_PATH, *args, **kwargs)

    def run(self):
        try:
            self.join()
            if not self.short:
                self.small_cache()
            self.large_cache()
            if not self.short:
                self.sign_in()
                self.startup()
        finally:
            self.stop_daemon()
        return self.figures

    def join(self):
        """A first run joins the simulator and leaves DOMAIN and the join tokens behind."""
        shutil.rmtree(AGENT_DIR, ignore_errors=True)
        AGENT_DIR.mkdir(mode=0o755)
        for directory in HOST_DIRS:
            Path(directory).mkdir(parents=True, exist_ok=True)
        CONFIG_PATH.write_text(json.dumps({
            "BACKEND_SERVER_IP": "127.0.0.1", "BACKEND_SERVER_PORT": str(BACKEND_PORT),
            "BACKEND_TLS": True, "BACKEND_CA_FILE": self.sim.ca_file,
            "KEYCLOAK_SERVER_IP": "127.0.0.1", "KEYCLOAK_SERVER_PORT": str(IDENTITY_PORT),
            "KEYCLOAK_CLIENT_ID": "zeb-agent", "KEYCLOAK_CA_FILE": self.sim.ca_file,
            "AUTO_JOIN": True, "ENABLE_OFFLINE": True, **self.logging}, indent=2))
        self.start_daemon()
        self.domain = wait(lambda: json.loads(CONFIG_PATH.read_text()).get("DOMAIN"), 10, "DOMAIN")
        self.stop_daemon()
        # A backend that knows the cached users too, so that a look-up that goes online finds
        # the same record as the cache has.
        self.sim.set_directory(self.sim.call("GET", "/directory") + directory_records(LARGE, self.domain))

    def small_cache(self):
        write_cache(SMALL, self.domain)
        self.start_daemon()
        self.measure("e_up_100", self.fresh, 1, SMALL, 3000, 8)
        take_link_down(self.sim)
        self.measure("e_off_100", self.fresh, 1, SMALL, 3000, 8)
        self.stop_daemon()
        self.sim.start("backend")

    def references(self):
        """A bare exchange with a server of the least work, on loopback TCP and on a Unix socket:
        what the transport itself costs, measured beside each build."""
        m = self.measure
        m("h_fresh", self.run_helper, "echo", "fresh", 5000, 5)
        m("h_kept", self.run_helper, "echo", "kept", 20000, 5)
        m("h_rate8", self.run_helper, "echo-rate", 3, 8)
        m("h_fresh_unix", self.run_helper, "--socket", ECHO_SOCKET, "echo", "fresh", 5000, 5)
        m("h_kept_unix", self.run_helper, "--socket", ECHO_SOCKET, "echo", "kept", 20000, 5)
        m("h_rate8_unix", self.run_helper, "--socket", ECHO_SOCKET, "echo-rate", 3, 8)

    def offline_lookups(self, socket_road):
        """Look-ups of cached users with the link down, on each road the build has; the module's
        road on the port last, with the socket file taken away."""
        m = self.measure
        # Bare TCP and Unix exchanges are timed in between, in blocks: references of the same
        # moments.
        m("a_off", self.run_helper, "nss", self.domain, 1, 3000, 16, 20000, "ref", env=self.nss_env)
        m("c_fresh_off", self.fresh, 1, LARGE, 5000, 8)
        # The eight-process rates between two of the reference's.
        m("h_rate8_before", self.run_helper, "echo-rate", 3, 8)
        m("d_8_off", self.run_helper, "rate", self.domain, 1, LARGE, 3, 8)
        if socket_road:
            m("d_8_off_sock", self.on_socket, "rate", self.domain, 1, LARGE, 3, 8)
        m("h_rate8_after", self.run_helper, "echo-rate", 3, 8)
        if socket_road:
            m("c_fresh_off_sock", self.on_socket, "raw", "fresh", self.domain, 1, LARGE, 5000, 8)
            m("c_kept_off_sock", self.on_socket, "raw", "kept", self.domain, 1, LARGE, 5000, 8)
            SOCKET_PATH.unlink()
            m("a_off_port", self.run_helper, "nss", self.domain, 1, 3000, 16, 20000, "ref", env=self.nss_env)

    def large_cache(self):
        m = self.measure
        write_cache(LARGE, self.domain)
        self.sim.clear()
        daemon = self.start_daemon()
        socket_road = SOCKET_PATH.exists()
        time.sleep(0.5)
        self.references()
        if self.short:
            take_link_down(self.sim)
            self.offline_lookups(socket_road)
            self.stop_daemon()
            self.sim.start("backend")
            return
        m("rss_start", daemon.memory)
        # Every cached user once: the memory figure is after exactly that many look-ups.
        m("e_up_10k", self.fresh, 1, LARGE, LARGE, 600)
        m("rss_10k", daemon.memory)
        self.sim.clear()
        m("c_fresh", self.fresh, 1, LARGE, 5000, 8)
        m("c_kept", self.run_helper, "raw", "kept", self.domain, 1, LARGE, 5000, 8)
        m("a_up", self.run_helper, "nss", self.domain, 1, 3000, 8, 20000, env=self.nss_env)
        m("b_spawn", self.run_helper, "spawn", self.domain, 5001, 300, 8, env=self.nss_env)
        m("d_1", self.run_helper, "rate", self.domain, 1, LARGE, 3, 1)
        m("d_8", self.run_helper, "rate", self.domain, 1, LARGE, 3, 8)
        self.sim.clear()
        take_link_down(self.sim)
        m("e_off_10k", self.fresh, 1, LARGE, 3000, 8)
        self.offline_lookups(socket_road)
        known = link_ids(self.sim)
        self.sim.start("backend")
        wait_new_link(self.sim, known, timeout=120)
        m("g_alone", self.fresh, 1, LARGE, 1000, 5)
        m("g_login", self.during_wait, "login")
        m("g_join", self.during_wait, "join")
        m("rss_end", daemon.memory)
        self.stop_daemon()

    def during_wait(self, kind):
        """Look-ups started while a Login (identity server) or a Join (backend) is held
        WAIT_DELAY seconds by the simulator; each look-up may take up to 10 s."""
        kept, waits, replies = [], [], []
        for _ in range(WAIT_REPEATS):
            self.sim.clear()
            if kind == "login":
                server, path = "identity", self.sim.token_path
                message = {"type": "Login", "username": LOGIN_USER[0], "password": LOGIN_USER[1]}
            else:
                server, path = "backend", "/api/v1/join/computer"
                message = {"type": "Join", "domain": self.domain, "username": JOIN_ADMIN[0],
                           "password": JOIN_ADMIN[1]}
            self.sim.fault(server, "POST", path, action="delay", delay=WAIT_DELAY)
            held = {}

            def send():
                held["start"] = time.monotonic()
                try:
                    with Client() as client:
                        client.sock.settimeout(30)
                        held["reply"] = client.send(message)
                except (OSError, ValueError) as error:
                    held["reply"] = repr(error)
                held["end"] = time.monotonic()

            thread = threading.Thread(target=send)
            thread.start()
            wait(lambda: [r for r in self.sim.records(server) if r["path"] == path], 10,
                 f"{kind} request at the simulator", required=False)
            samples = self.fresh(1, LARGE, 100000, WAIT_DELAY - 0.5, times=True)
            thread.join(60)
            end = held.get("end", float("inf"))
            kept += [us for start, us in samples["t"] if held["start"] <= start < end]
            waits.append(end - held["start"])
            replies.append(held.get("reply"))
            self.sim.clear_faults()
        if kind == "join":
            # A join connects the link again: wait for it before anything else.
            wait(lambda: [l for l in self.sim.links() if l["open"] and l["messages"]], 30, "link",
                 required=False)
        return {"samples": kept, "waits": waits, "replies": replies}

    def sign_in(self):
        """Login round trips through the daemon, online and offline, and the same two exchanges
        the daemon makes for an online Login (the identity server's password grant, the
        backend's sign-in) made directly from here."""
        self.start_daemon()
        self.measure("signin_online", self.timed_logins)
        self.measure("signin_direct", self.timed_direct_exchanges)
        take_link_down(self.sim)
        self.measure("signin_offline", self.timed_logins)
        self.stop_daemon()
        self.sim.start("backend")

    def timed_logins(self):
        message = {"type": "Login", "username": LOGIN_USER[0], "password": LOGIN_USER[1]}
        samples, failed = [], 0
        for _ in range(SIGN_INS):
            time.sleep(SIGN_IN_GAP)
            started = time.perf_counter()
            with Client() as client:
                client.sock.settimeout(30)
                reply = client.send(message)
            samples.append((time.perf_counter() - started) * 1e6)
            failed += reply != {"status": True}
        return stats_of(samples, failed)

    def timed_direct_exchanges(self):
        computer = json.loads(stored_document("JOIN_TOKENS"))["JOIN_TOKEN"]
        context = ssl.create_default_context(cafile=self.sim.ca_file)
        settings = json.loads(CONFIG_PATH.read_text())
        backend_tls = settings.get("BACKEND_TLS", False)
        form = f"client_id=zeb-agent&grant_type=password&username={LOGIN_USER[0]}&password={LOGIN_USER[1]}"
        samples = []
        for _ in range(SIGN_INS):
            time.sleep(SIGN_IN_GAP)
            started = time.perf_counter()
            identity = http.client.HTTPSConnection("127.0.0.1", IDENTITY_PORT, context=context, timeout=10)
            identity.request("POST", self.sim.token_path, form,
                             {"Content-Type": "application/x-www-form-urlencoded"})
            token = json.loads(identity.getresponse().read())["access_token"]
            identity.close()
            backend = (http.client.HTTPSConnection("127.0.0.1", BACKEND_PORT, context=context, timeout=10)
                       if backend_tls else http.client.HTTPConnection("127.0.0.1", BACKEND_PORT, timeout=10))
            backend.request("POST", "/api/v1/auth", json.dumps({"computerId": computer}),
                            {"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
            backend.getresponse().read()
            backend.close()
            samples.append((time.perf_counter() - started) * 1e6)
        return stats_of(samples, 0)

    def startup(self):
        name = user_id(1, self.domain)
        self.measure("f", self.run_helper, "startup", self.build / "zeb-agent", 20, 40, name)


# --- output ------------------------------------------------------------------------------


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))] if ordered else float("nan")


def us(value):
    if value != value:
        return "-"
    if value >= 100000:
        return f"{value / 1e6:.2f} s"
    if value >= 1000:
        return f"{value / 1000:.2f} ms"
    return f"{value:.1f} us"


def pick(figures, *keys):
    """figures[k1][k2]..., or None when a figure was not taken."""
    value = figures
    for key in keys:
        if value is None:
            return None
        value = value.get(key) if isinstance(value, dict) else value[key]
    return value


def stats_of(samples, failed):
    return {"median": statistics.median(samples), "p99": percentile(samples, 0.99), "n": len(samples),
            "failed": failed}


def median_of(stats):
    return float("nan") if stats is None else stats["median"]


def latency(stats):
    if stats is None:
        return "-"
    text = f"{us(stats['median'])} / {us(stats['p99'])}"
    if stats.get("failed"):
        text += f" ({stats['failed']}/{stats['n']} failed)"
    return text + f" n={stats['n']}"


def wait_stats(result):
    if result is None:
        return None
    samples = result["samples"]
    return {"median": statistics.median(samples) if samples else float("nan"),
            "p99": percentile(samples, 0.99), "n": len(samples), "failed": 0}


def ratio(a, b):
    return f"{a / b:.2f}x" if a == a and b == b and b > 0 else "-"


def rate(result):
    if result is None:
        return "-"
    return f"{result['rate']:.0f}/s" + (f" ({result['failed']} failed)" if result["failed"] else "")


def memory(pair):
    return "-" if pair is None else f"{pair[0]} / {pair[1]} KiB"


def durations(result):
    return "-" if result is None else " ".join(f"{w:.1f}" for w in result["waits"])


def rate_ratio(a, b):
    return "-" if a is None or b is None else ratio(a["rate"], b["rate"])


def mean_rate(*results):
    """The mean rate of the results taken; None when none was."""
    taken = [r["rate"] for r in results if r is not None]
    return {"rate": sum(taken) / len(taken), "failed": 0} if taken else None


def relative(f, key):
    """A look-up's median over the median of the bare TCP exchanges made between its look-ups."""
    return median_of(pick(f, key, "distinct")) / median_of(pick(f, key, "ref_tcp")) if pick(f, key) else float("nan")


def rows(f):
    g_login = wait_stats(pick(f, "g_login"))
    g_join = wait_stats(pick(f, "g_join"))
    distinct = pick(f, "e_up_10k", "n")
    # The module's own road: the socket where the build has one.
    d8_road = pick(f, "d_8_off_sock") or pick(f, "d_8_off")
    h8 = mean_rate(pick(f, "h_rate8_before"), pick(f, "h_rate8_after"))
    return [
        ("(a) getpwnam_r, distinct cached names, offline   med/p99", latency(pick(f, "a_off", "distinct"))),
        ("(a) the same on the port (socket file removed)   med/p99", latency(pick(f, "a_off_port", "distinct"))),
        ("(a) sssd's responder, memory cache off, the same med/p99", latency(pick(f, "sssd", "distinct"))),
        ("(a) bare TCP exchange between the look-ups (a)   med/p99", latency(pick(f, "a_off", "ref_tcp"))),
        ("(a) bare Unix exchange between the look-ups (a)  med/p99", latency(pick(f, "a_off", "ref_unix"))),
        ("(a) bare TCP exchange between sssd's look-ups    med/p99", latency(pick(f, "sssd", "ref_tcp"))),
        ("(b) getpwnam_r in-process hit, offline           med/p99", latency(pick(f, "a_off", "hit"))),
        ("(c) raw Lookup, fresh conn., port, offline       med/p99", latency(pick(f, "c_fresh_off"))),
        ("(c) raw Lookup, fresh conn., socket, offline     med/p99", latency(pick(f, "c_fresh_off_sock"))),
        ("(c) raw Lookup, kept conn., socket, offline      med/p99", latency(pick(f, "c_kept_off_sock"))),
        ("(d) look-ups/s, 8 client processes, port, offline", rate(pick(f, "d_8_off"))),
        ("(d) look-ups/s, 8 client processes, socket, offline", rate(pick(f, "d_8_off_sock"))),
        ("(h) loopback TCP connect+exchange+close          med/p99", latency(pick(f, "h_fresh"))),
        ("(h) loopback TCP exchange, kept connection       med/p99", latency(pick(f, "h_kept"))),
        ("(h) loopback TCP exchanges/s, 8 client processes", rate(pick(f, "h_rate8"))),
        ("(h) the same, just before and after the rates (d)",
         rate(pick(f, "h_rate8_before")) + " / " + rate(pick(f, "h_rate8_after"))),
        ("(h) Unix socket connect+exchange+close           med/p99", latency(pick(f, "h_fresh_unix"))),
        ("(h) Unix socket exchange, kept connection        med/p99", latency(pick(f, "h_kept_unix"))),
        ("(h) Unix socket exchanges/s, 8 client processes", rate(pick(f, "h_rate8_unix"))),
        # Each look-up figure over the bare TCP exchanges timed between its own look-ups: two
        # figures taken at different times are compared through references of their moments.
        ("target (a): offline getpwnam_r / sssd responder (<= 0.60)",
         ratio(relative(f, "a_off"), relative(f, "sssd"))),
        ("target (a): offline getpwnam_r / bare TCP exchange (<= 1.00)", ratio(relative(f, "a_off"), 1.0)),
        ("target (d): 8 clients, module's road / bare TCP 8 clients (>= 1.00)", rate_ratio(d8_road, h8)),
        ("in-process hit, offline, median (< 0.2 us)", us(median_of(pick(f, "a_off", "hit")))),
    ] + ([] if f.get("short") else [
        ("(a) getpwnam_r, distinct cached names, link up   med/p99", latency(pick(f, "a_up", "distinct"))),
        ("(b) getpwnam_r in-process hit (same name again)  med/p99", latency(pick(f, "a_up", "hit"))),
        ("(b) in-process hit, short name asked again       med/p99", latency(pick(f, "a_up", "short_hit"))),
        ("(b) first call in a process (module load + ask)  med/p99", latency(pick(f, "a_up", "first"))),
        ("(b) new process: exec..exit, one getpwnam        med/p99", latency(pick(f, "b_spawn", "process"))),
        ("(b) new process: its first getpwnam_r            med/p99", latency(pick(f, "b_spawn", "first_call"))),
        ("(c) raw Lookup, fresh connection (C++), up       med/p99", latency(pick(f, "c_fresh"))),
        ("(c) raw Lookup, kept connection (C++), up        med/p99", latency(pick(f, "c_kept"))),
        ("(d) look-ups/s, 1 client process (fresh conn.)", rate(pick(f, "d_1"))),
        ("(d) look-ups/s, 8 client processes (fresh conn.)", rate(pick(f, "d_8"))),
        ("(e) VmRSS / VmHWM at start (link up)", memory(pick(f, "rss_start"))),
        ("(e) VmRSS / VmHWM after 10,000 distinct look-ups", memory(pick(f, "rss_10k"))
         + ("" if distinct in (None, LARGE) else f" (after {distinct})")),
        ("(e) VmRSS / VmHWM at the end of the run", memory(pick(f, "rss_end"))),
        ("(e) Lookup latency, 100 cached users, up         med/p99", latency(pick(f, "e_up_100"))),
        ("(e) Lookup latency, 10,000 cached users, up      med/p99", latency(pick(f, "e_up_10k"))),
        ("(e) Lookup latency, 100 cached users, offline    med/p99", latency(pick(f, "e_off_100"))),
        ("(e) Lookup latency, 10,000 cached users, offline med/p99", latency(pick(f, "e_off_10k"))),
        ("(f) exec -> port accepts a connection            med/p99", latency(pick(f, "f", "listening"))),
        ("(f) exec -> first Lookup answered                med/p99", latency(pick(f, "f", "answered"))),
        ("(g) Lookup alone (link up)                       med/p99", latency(pick(f, "g_alone"))),
        ("(g) Lookup while a Login waits 3 s               med/p99", latency(g_login)),
        ("(g) Lookup while a Join waits 3 s                med/p99", latency(g_join)),
        ("(g) how long the Logins / Joins took (s)", durations(pick(f, "g_login")) + " / " + durations(pick(f, "g_join"))),
        ("(i) Login online through the daemon              med/p99", latency(pick(f, "signin_online"))),
        ("(i) the same two exchanges made directly         med/p99", latency(pick(f, "signin_direct"))),
        ("(i) Login offline (from the cache)               med/p99", latency(pick(f, "signin_offline"))),
        ("ratio (g) Login waiting / alone (medians)", ratio(median_of(g_login), median_of(pick(f, "g_alone")))),
        ("ratio (g) Join waiting / alone (medians)", ratio(median_of(g_join), median_of(pick(f, "g_alone")))),
        ("ratio (a) offline / (h) fresh (medians)",
         ratio(median_of(pick(f, "a_off", "distinct")), median_of(pick(f, "h_fresh")))),
        ("ratio (e) 10,000 / 100 users, offline (medians)",
         ratio(median_of(pick(f, "e_off_10k")), median_of(pick(f, "e_off_100")))),
        ("ratio (e) 10,000 / 100 users, link up (medians)",
         ratio(median_of(pick(f, "e_up_10k")), median_of(pick(f, "e_up_100")))),
        ("VmRSS after 10,000 look-ups", "-" if pick(f, "rss_10k") is None else f"{pick(f, 'rss_10k', 0)} KiB"),
        ("look-ups/s with 8 clients", rate(pick(f, "d_8"))),
        ("exec -> listening (median)", us(median_of(pick(f, "f", "listening")))),
        ("sign-in overhead: (i) online - direct (medians)",
         us(median_of(pick(f, "signin_online")) - median_of(pick(f, "signin_direct")))),
    ])


def print_table(results):
    names = list(results)
    table = {name: rows(figures) for name, figures in results.items()}
    labels = [label for label, _ in table[names[0]]]
    width = max(len(label) for label in labels)
    columns = [max(len(name), *(len(value) for _, value in table[name])) for name in names]
    print()
    print(" " * width + "  " + "  ".join(name.ljust(c) for name, c in zip(names, columns)))
    for i, label in enumerate(labels):
        print(label.ljust(width) + "  " + "  ".join(table[name][i][1].ljust(c) for name, c in zip(names, columns)))
    for name in names:
        if results[name].get("short"):
            continue
        replies = [pick(results[name], kind, "replies") for kind in ("g_login", "g_join")]
        print(f"\n{name}: replies to the held Logins {replies[0]}; to the held Joins {replies[1]}")


def compile_helper(folder):
    binary = folder / "lookup_bench_helper"
    subprocess.run(["g++", "-std=c++17", "-O2", "-I", str(SOURCE_DIR), "-o", str(binary), str(HELPER_SOURCE)],
                   check=True)
    return binary


SSSD_NSS_PIPE = "/var/lib/sss/pipes/nss"


def sssd_listening():
    with socket.socket(socket.AF_UNIX) as probe:
        return probe.connect_ex(SSSD_NSS_PIPE) == 0


def sssd_responder(build, sim, helper, workdir):
    """getpwnam_r of the cached users through sssd's module with sssd's memory cache off: each
    look-up asks sssd's responder, which answers from its own cache (filled once through the
    agent's module, as on a workstation). Debian's sssd is installed into the sandbox for it."""
    debs = workstation.sssd_debs()
    with workstation.installed(*debs):
        library = Path("/usr/lib") / subprocess.run(["gcc", "-print-multiarch"], capture_output=True,
                                                     text=True, check=True).stdout.strip()
        shutil.copy(build / "libnss_zeb.so.2", library / "libnss_zeb.so.2")
        bench = Bench(build, sim, helper, workdir, logging=CONFIGS["info"])
        bench.join()
        conf = Path("/etc/sssd/sssd.conf")
        conf.write_text(conf.read_text() + "\n\n[nss]\nmemcache_timeout = 0\n")
        conf.chmod(0o600)
        write_cache(LARGE, bench.domain)
        bench.start_daemon()
        sssd = subprocess.Popen(["/usr/sbin/sssd", "-i", "--logger=files"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            wait(sssd_listening, 60, "sssd responder")
            # Once through sssd to the agent, which fills sssd's cache; then from that cache.
            bench.run_helper("nss-sss", bench.domain, 1, 3001, 120, 1)
            return bench.run_helper("nss-sss", bench.domain, 1, 3000, 16, 2000, "ref")
        finally:
            sssd.terminate()
            sssd.wait(timeout=30)
            wait(lambda: not any(Path(p).read_text().startswith("sssd") for p in Path("/proc").glob("[0-9]*/comm")
                                 if p.exists()), 30, "end of sssd's processes", required=False)
            bench.stop_daemon()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", type=Path,
                        help="a build directory holding zeb-agent and libnss_zeb.so.2 (repeatable; default build/)")
    parser.add_argument("--config", action="append", choices=list(CONFIGS),
                        help="the daemon's logging: default (trace, file and standard output) or info "
                             "(repeatable; default both)")
    parser.add_argument("--short", action="store_true", help="only the offline look-up figures")
    parser.add_argument("--sssd", action="store_true",
                        help="also measure sssd's responder with its memory cache off (the anchor of target (a))")
    args = parser.parse_args()
    builds = [b.resolve() for b in (args.build or [DEFAULT_BUILD])]
    configs = args.config or list(CONFIGS)
    if os.environ.get("ZEB_SANDBOX") != "1":
        sys.exit("run inside tests/sandbox")
    for build in builds:
        for name in ("zeb-agent", "libnss_zeb.so.2"):
            if not (build / name).exists():
                sys.exit(f"{build / name} is missing: build it first")
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", PORT)) == 0:
            sys.exit(f"something already listens on port {PORT}")
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}; times median / p99")
    with tempfile.TemporaryDirectory(prefix="zeb-lookup-bench-") as temp:
        temp = Path(temp)
        helper = compile_helper(temp)
        results = {}
        anchor = None
        with running_simulator(backend_port=BACKEND_PORT, identity_port=IDENTITY_PORT,
                               control_port=CONTROL_PORT, log=temp / "simulator.log") as sim:
            # Builds alternate within each configuration, so that both see the machine alike.
            for config in configs:
                for number, build in enumerate(builds):
                    sim.reset()
                    label = f"{build} [{config}]"
                    while label in results:
                        label += "'"
                    started = time.monotonic()
                    print(f"measuring {label} ...", flush=True)
                    bench = Bench(build, sim, helper, temp / f"run{len(results)}", logging=CONFIGS[config],
                                  short=args.short)
                    try:
                        bench.run()
                    except Exception as error:  # noqa: BLE001 - the other builds are still measured
                        print(f"  stopped early: {error!r}", flush=True)
                    bench.figures["short"] = args.short
                    results[label] = bench.figures
                    print(f"  done in {time.monotonic() - started:.0f} s", flush=True)
            if args.sssd:
                sim.reset()
                print("measuring sssd's responder ...", flush=True)
                try:
                    anchor = sssd_responder(builds[0], sim, helper, temp / "sssd")
                except Exception as error:  # noqa: BLE001 - the figures above still stand
                    print(f"  not measured: {error!r}", flush=True)
        for figures in results.values():
            figures["sssd"] = anchor
        print_table(results)
    shutil.rmtree(AGENT_DIR, ignore_errors=True)


if __name__ == "__main__":
    main()
