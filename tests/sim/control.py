"""Client of the domain simulator's control API, and a way to run the simulator for tests.

    from control import running_simulator

    with running_simulator() as sim:          # every port chosen by the system
        sim.backend_port, sim.identity_port, sim.ca_file
        sim.fault("backend", "POST", "/api/v1/join/computer", status=401)
        link = sim.wait_link()
        sim.push('{"message":"UPDATE"}')

As a pytest fixture:

    @pytest.fixture(scope="session")
    def sim():
        with running_simulator(backend_port=80, identity_port=443) as simulator:
            yield simulator

    @pytest.fixture(autouse=True)
    def fresh(sim):
        sim.reset()
"""
import contextlib
import json
import os
import selectors
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path
from urllib.parse import urlencode

SIMULATOR = Path(__file__).resolve().parent / "simulator.py"
PYTHON = "/usr/bin/python3"
READY = "zeb-sim ready "


class SimulatorError(Exception):
    """The control API refused a request; carries the status and the decoded reply."""

    def __init__(self, status, reply):
        super().__init__(f"control API answered {status}: {reply}")
        self.status = status
        self.reply = reply


def header(record, name):
    """The first value of a header in a recorded request or link, by case-insensitive name."""
    return next((v for k, v in record["headers"] if k.lower() == name.lower()), None)


class Simulator:
    """Drives a running simulator through its control API (http://address:port)."""

    def __init__(self, control="127.0.0.1:8099", timeout=10.0):
        self.base = f"http://{control}"
        self.timeout = timeout
        self._state = None

    # --- plumbing ----------------------------------------------------------------------------

    def call(self, method, path, data=None, query=None):
        url = self.base + path + ("?" + urlencode(query) if query else "")
        body = None if data is None else json.dumps(data).encode()
        request = urllib.request.Request(url, data=body, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                return json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            raise SimulatorError(error.code, json.loads(error.read() or b"null")) from None

    def state(self):
        self._state = self.call("GET", "/state")
        return self._state

    def _cached(self, *keys):
        value = self._state or self.state()
        for key in keys:
            value = value[key]
        return value

    @property
    def backend_port(self):
        return self._cached("backend", "port")

    @property
    def identity_port(self):
        return self._cached("identity", "port")

    @property
    def backend_address(self):
        return self._cached("backend", "address")

    @property
    def identity_address(self):
        return self._cached("identity", "address")

    @property
    def ca_file(self):
        return self._cached("ca_file")

    @property
    def untrusted_ca_file(self):
        return self._cached("untrusted_ca_file")

    @property
    def token_path(self):
        return self._cached("identity", "token_path")

    def reset(self):
        """Back to the start-up state: accounts, faults, records, computers, links, servers up."""
        self._state = self.call("POST", "/reset")
        return self._state

    # --- records -----------------------------------------------------------------------------

    def records(self, server=None, since=0):
        """Requests received, oldest first; each has seq, time, method, target, path, query,
        headers ([name, value] pairs as sent), body (text), json, status, fault, tls, sni."""
        query = {"since": since}
        if server:
            query["server"] = server
        return self.call("GET", "/records", query=query)

    def clear(self, server=None):
        self.call("DELETE", "/records", query={"server": server} if server else None)

    def handshakes(self, server="identity"):
        """TLS ClientHellos the server received, with the SNI name (or None)."""
        return self.call("GET", "/handshakes", query={"server": server})

    # --- accounts ----------------------------------------------------------------------------

    def set_admins(self, admins):
        """{"admin id": "password"}: the credentials a join must carry."""
        return self.call("PUT", "/admins", admins)

    def set_users(self, users):
        """Identity users: {"name": "password"} or {"name": {"password": p, "state": s}},
        s one of active, temporarily_disabled, disabled."""
        return self.call("PUT", "/users", users)

    def users(self):
        return self.call("GET", "/users")

    def set_directory(self, records):
        """The backend's user records, as returned by the look-ups."""
        return self.call("PUT", "/directory", records)

    def settings(self, **changes):
        """policy_group_id, clients (accepted client ids), max_failures (wrong passwords before
        a user is temporarily disabled, 0 for never), token_lifetime (seconds)."""
        if changes:
            return self.call("PUT", "/settings", changes)
        return self.call("GET", "/settings")

    def computers(self):
        return self.call("GET", "/computers")

    def add_computer(self, computer_id=None, policy_group=None, **fields):
        request_body = dict(fields)
        if computer_id is not None:
            request_body["id"] = computer_id
        if policy_group is not None:
            request_body["policyGroup"] = policy_group
        return self.call("POST", "/computers", request_body)

    def forget_computer(self, computer_id):
        self.call("DELETE", f"/computers/{computer_id}")

    def tokens(self):
        """{"identity": {token: {...}}, "backend": [session, ...]} issued so far."""
        return self.call("GET", "/tokens")

    # --- faults ------------------------------------------------------------------------------

    def fault(self, server, method, path, action="respond", status=None, reason=None, body=None,
              headers=None, content_type=None, delay=None, times=1):
        """Adds a fault for requests to `server` whose method is `method` ("*" for any) and
        whose target starts with `path`. action: respond, delay, hang, close, reset.
        times: requests it serves before it is gone, None for until cleared. Returns its id."""
        request_body = {"server": server, "method": method, "path": path, "action": action, "times": times}
        for key, value in (("status", status), ("reason", reason), ("body", body),
                           ("headers", headers), ("content_type", content_type), ("delay", delay)):
            if value is not None:
                request_body[key] = value
        return self.call("POST", "/faults", request_body)["id"]

    def faults(self):
        return self.call("GET", "/faults")

    def clear_faults(self, fault_id=None):
        self.call("DELETE", "/faults" if fault_id is None else f"/faults/{fault_id}")

    def stop(self, server):
        """Stops listening ("backend" also drops its open links); start() listens again."""
        self._state = self.call("POST", f"/servers/{server}/stop")

    def start(self, server):
        self._state = self.call("POST", f"/servers/{server}/start")

    def tls(self, mode, server="identity"):
        """Which certificate the server presents: trusted, untrusted, wrong-host, expired; the
        backend also plain (no TLS). The server listens anew; its open links are dropped."""
        self._state = None
        return self.call("POST", f"/servers/{server}/tls", {"mode": mode})

    @property
    def backend_tls(self):
        """Whether the backend speaks TLS (https, wss) now."""
        return self.state()["backend"]["tls_mode"] != "plain"

    # --- websocket ---------------------------------------------------------------------------

    def links(self):
        """Websocket links, oldest first: id, target, uuid, headers, host, open, messages
        ([{"type", "data", "time"}]), pings, pongs, pushed, close_code."""
        return self.call("GET", "/ws")

    def push(self, text, link=None, fragments=1, binary=False):
        """Sends `text` as one message to every open link (or to the link with id `link`),
        split into `fragments` frames. Returns how many links it was sent to."""
        data = {"text": text, "fragments": fragments, "binary": binary}
        if link is not None:
            data["link"] = link
        return self.call("POST", "/ws/push", data)["sent"]

    def close_links(self, mode="frame", code=1000, reason="", link=None):
        """frame: a close frame; drop: TCP close without a close frame; reset: TCP reset."""
        data = {"mode": mode, "code": code, "reason": reason}
        if link is not None:
            data["link"] = link
        return self.call("POST", "/ws/close", data)["closed"]

    def refuse_upgrades(self, status=503, reason=None, body=None, times=None, retry_after=None):
        """Answers websocket upgrades with an HTTP error, with a Retry-After header when
        retry_after is given (its text, sent as it is); a fault, cleared by clear_faults."""
        data = {"status": status, "times": times}
        if retry_after is not None:
            data["retry_after"] = retry_after
        if reason is not None:
            data["reason"] = reason
        if body is not None:
            data["body"] = body
        return self.call("POST", "/ws/refuse", data)["id"]

    def silence(self, silent=True):
        """While silent, pings received on the links are recorded but not answered."""
        self.call("POST", "/ws/silence", {"silent": silent})

    # --- waiting -----------------------------------------------------------------------------

    def wait_for(self, probe, timeout=10.0, interval=0.05, what="condition"):
        """Calls probe() until it returns something true and returns that."""
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(f"simulator: no {what} within {timeout} s")
            time.sleep(interval)

    def wait_link(self, messages=1, timeout=10.0):
        """The newest open link once it has received at least `messages` messages."""
        def probe():
            links = [l for l in self.links() if l["open"] and len(l["messages"]) >= messages]
            return links[-1] if links else None
        return self.wait_for(probe, timeout, what=f"open link with {messages} message(s)")

    def wait_records(self, server=None, count=1, match=None, timeout=10.0):
        """At least `count` records of `server` for which match(record) holds; returns them."""
        def probe():
            found = [r for r in self.records(server) if match is None or match(r)]
            return found if len(found) >= count else None
        return self.wait_for(probe, timeout, what=f"{count} matching record(s)")


def _read_ready_line(process, timeout):
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not selector.select(remaining):
            raise TimeoutError(f"simulator not ready within {timeout} s")
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            process.wait()
            raise RuntimeError(f"simulator exited with status {process.returncode} before it was ready")
        line += chunk
    text = line.decode().splitlines()[0]
    if not text.startswith(READY):
        raise RuntimeError(f"unexpected first line from the simulator: {text!r}")
    return json.loads(text[len(READY):])


@contextlib.contextmanager
def running_simulator(backend_port=0, identity_port=0, control_port=0, cert_dir=None, hosts=(),
                      address="127.0.0.1", domain=None, log=None, timeout=30.0, backend_plain=False):
    """Starts simulator.py as a subprocess, waits for its ready line and yields a Simulator;
    kills the process on exit. Ports 0 are chosen by the system. Without `cert_dir` the
    certificates go to a temporary directory removed on exit. `log`: a path for the
    simulator's standard error (default: inherited). The backend speaks TLS unless
    `backend_plain`."""
    command = [PYTHON, str(SIMULATOR), "--backend-port", str(backend_port),
               "--identity-port", str(identity_port), "--control-port", str(control_port),
               "--backend-address", address, "--identity-address", address,
               "--control-address", address]
    for host in hosts:
        command += ["--host", host]
    if domain is not None:
        command += ["--domain", domain]
    if backend_plain:
        command.append("--backend-plain")
    with contextlib.ExitStack() as stack:
        if cert_dir is None:
            cert_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="zeb-sim-"))
        command += ["--cert-dir", str(cert_dir)]
        stderr = stack.enter_context(open(log, "ab")) if log is not None else None
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr,
                                   stdin=subprocess.DEVNULL)
        try:
            info = _read_ready_line(process, timeout)
            simulator = Simulator(info["control"])
            simulator.process = process
            simulator.ready = info
            simulator.state()
            yield simulator
        finally:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            process.stdout.close()
