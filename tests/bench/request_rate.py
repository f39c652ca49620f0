"""Prints how fast the daemon answers local requests: round trips on one connection and
connect-request-close cycles. Run inside the sandbox, after a build:

    tests/sandbox /usr/bin/python3 tests/bench/request_rate.py
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
from zeb import AGENT_DIR, CONFIG_PATH, PORT, read_raw, wait_for_port  # noqa: E402

BUILD_DIR = Path(os.environ.get("ZEB_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
ROUND_TRIPS = 20000
CONNECTIONS = 3000


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def report(name, samples):
    total = sum(samples)
    print(f"{name}: {len(samples)} in {total:.2f} s, {len(samples) / total:.0f}/s, "
          f"median {statistics.median(samples) * 1e6:.0f} us, p99 {percentile(samples, 0.99) * 1e6:.0f} us")


def main():
    if os.environ.get("ZEB_SANDBOX") != "1":
        sys.exit("run inside tests/sandbox")
    shutil.rmtree(AGENT_DIR, ignore_errors=True)
    AGENT_DIR.mkdir()
    # The file log and the console are what a real daemon pays for; measure at the info level.
    CONFIG_PATH.write_text('{"LOGGING_FILE": true, "LOGGING_STDOUT": false, "LOGGING_LEVEL": "info"}')
    daemon = subprocess.Popen([str(BUILD_DIR / "zeb-agent")], stdout=subprocess.DEVNULL)
    try:
        wait_for_port(PORT, daemon)
        request = b'{"type":"Lookup","name":"someone"}'
        with socket.create_connection(("127.0.0.1", PORT)) as sock:
            samples = []
            for _ in range(ROUND_TRIPS):
                start = time.perf_counter()
                sock.sendall(request)
                read_raw(sock)
                samples.append(time.perf_counter() - start)
        report("round trips on one connection", samples)
        samples = []
        for _ in range(CONNECTIONS):
            start = time.perf_counter()
            with socket.create_connection(("127.0.0.1", PORT)) as sock:
                sock.sendall(request)
                read_raw(sock)
            samples.append(time.perf_counter() - start)
        report("connect, request, close", samples)
    finally:
        daemon.kill()
        daemon.wait()


if __name__ == "__main__":
    main()
