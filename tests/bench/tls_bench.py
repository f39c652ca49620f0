"""Prints what one Login and one Lookup cost through the daemon when they make HTTPS exchanges,
for one or several build directories side by side (default: build/):

    tests/sandbox /usr/bin/python3 tests/bench/tls_bench.py [--build DIR]... [--count N]

Inside the sandbox it starts the domain simulator (backend and identity server over TLS), lets
each build's daemon join it, then times N sign-ins of one user (an identity-server exchange and
a backend exchange each) and N look-ups of names the backend does not know (one backend
exchange each; nothing is cached for them), one request at a time, and counts how many of the
exchanges the simulator saw resume a TLS session. Figures are only printed.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "system"))
sys.path.insert(0, str(HERE.parent / "sim"))
sys.path.insert(0, str(HERE))
from control import running_simulator  # noqa: E402
from lookup_bench import (BACKEND_PORT, CONTROL_PORT, HOST_DIRS, IDENTITY_PORT, LOGIN_USER,  # noqa: E402
                          STUB, STUBBED_COMMANDS, Daemon, link_ids, wait_new_link)
from zeb import AGENT_DIR, CONFIG_PATH, request  # noqa: E402

DEFAULT_BUILD = HERE.parents[1] / "build"


def config(sim):
    return {
        "BACKEND_SERVER_IP": "127.0.0.1", "BACKEND_SERVER_PORT": str(BACKEND_PORT),
        "BACKEND_TLS": True, "BACKEND_CA_FILE": sim.ca_file,
        "KEYCLOAK_SERVER_IP": "127.0.0.1", "KEYCLOAK_SERVER_PORT": str(IDENTITY_PORT),
        "KEYCLOAK_CLIENT_ID": "zeb-agent", "KEYCLOAK_CA_FILE": sim.ca_file,
        "AUTO_JOIN": True, "ENABLE_OFFLINE": True, "LOGGING_FILE": True,
        "LOGGING_STDOUT": False, "LOGGING_LEVEL": "info",
    }


def timed(count, send):
    samples = []
    for index in range(count):
        started = time.perf_counter()
        send(index)
        samples.append((time.perf_counter() - started) * 1000)
    return samples


def figures(samples):
    ordered = sorted(samples)
    return (f"median {statistics.median(ordered):7.2f} ms, p90 {ordered[int(0.9 * (len(ordered) - 1))]:7.2f} ms, "
            f"min {ordered[0]:7.2f} ms")


def resumed(sim, server, since):
    records = [r for r in sim.records(server, since=since) if r["tls"]]
    return f"{sum(1 for r in records if r['resumed'])}/{len(records)} resumed"


def measure(build, sim, workdir, count):
    stubs = workdir / "stubs"
    stubs.mkdir(parents=True)
    for name in STUBBED_COMMANDS:
        (stubs / name).write_text(STUB)
        (stubs / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", ZEB_STUB_LOG=str(workdir / "commands"))
    shutil.rmtree(AGENT_DIR, ignore_errors=True)
    AGENT_DIR.mkdir(mode=0o755)
    for directory in HOST_DIRS:
        Path(directory).mkdir(parents=True, exist_ok=True)
    CONFIG_PATH.write_text(json.dumps(config(sim), indent=2))
    known = link_ids(sim)
    daemon = Daemon(build, env, workdir).start()
    try:
        wait_new_link(sim, known)
        user, password = LOGIN_USER
        sim.set_users({user: password})
        since = sim.records()[-1]["seq"]

        def login(_):
            assert request({"type": "Login", "username": user, "password": password})["status"] is True

        def lookup(index):
            request({"type": "Lookup", "name": f"unknown{index}"})

        logins = timed(count, login)
        after_logins = sim.records()[-1]["seq"]
        lookups = timed(count, lookup)
        print(f"{build}:")
        print(f"  Login  (identity + backend HTTPS): {figures(logins)}; "
              f"identity {resumed(sim, 'identity', since)}, backend {resumed(sim, 'backend', since)}")
        print(f"  Lookup (backend HTTPS):            {figures(lookups)}; "
              f"backend {resumed(sim, 'backend', after_logins)}", flush=True)
    finally:
        daemon.stop()
        shutil.rmtree(AGENT_DIR, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", type=Path, help="a build directory (repeatable)")
    parser.add_argument("--count", type=int, default=50, help="requests of each kind (default 50)")
    args = parser.parse_args()
    if os.environ.get("ZEB_SANDBOX") != "1":
        sys.exit("run me through tests/sandbox")
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}; {args.count} requests each")
    with tempfile.TemporaryDirectory(prefix="zeb-tls-bench-") as temp:
        with running_simulator(backend_port=BACKEND_PORT, identity_port=IDENTITY_PORT,
                               control_port=CONTROL_PORT, log=Path(temp) / "simulator.log") as sim:
            for number, build in enumerate(args.build or [DEFAULT_BUILD]):
                sim.reset()
                measure(build.resolve(), sim, Path(temp) / f"run{number}", args.count)


if __name__ == "__main__":
    main()
