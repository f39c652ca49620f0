#!/usr/bin/python3
"""Domain simulator: plays the two servers the agent depends on, for tests.

- The management backend, HTTP/1.1 plus the websocket /wscomputer, over TLS (https, wss) by
  default or plain (http, ws) with --backend-plain.
- The identity server's OpenID Connect token endpoint (realm "korvel"), over HTTPS.

Both TLS servers present certificates from a test CA generated at start-up with the openssl
command-line tool; either can be switched to a certificate the agent must refuse (another CA,
another host name, expired).
- A control API, JSON over HTTP, through which tests read what the agent sent, change the
  accounts, inject faults, push websocket messages and stop or start either server.

Every socket is bound to an IPv4 loopback address (127.0.0.0/8); nothing else is accepted.
A port given as 0 is chosen by the system; the ready line and GET /state tell the real one.

Run with Debian's interpreter:

    /usr/bin/python3 tests/sim/simulator.py --backend-port 8080 --identity-port 8443 \
        --control-port 8099 --cert-dir DIR [--host NAME ...] [--backend-plain]

It prints one line "zeb-sim ready {json}" on standard output when every server listens, then
runs in the foreground until it is killed. Diagnostics go to standard error.

Control API (bodies and replies are JSON; a bad request is answered 400 {"error": text}):

  GET    /state                      ports, listening flags, TLS modes, CA paths, computers,
                                     websocket links, settings
  POST   /reset                      everything back to its start-up state
  GET    /records?server=S&since=N   recorded requests (S: backend | identity; N: seq)
  DELETE /records?server=S           forget recorded requests, TLS hellos, closed links
  GET    /handshakes?server=S        TLS ClientHellos seen (S: identity, the default | backend)
  GET|PUT /admins                    {"admin id": "password", ...} for joins
  GET|PUT /users                     identity users {"name": {"password": p, "state": s}};
                                     s: active | temporarily_disabled | disabled
  GET|PUT /directory                 backend user records [{"userId": ..., "uid": {"id": n}}]
  GET|PUT /settings                  PUT merges: policy_group_id, clients, max_failures,
                                     token_lifetime
  GET    /computers                  joined computers
  POST   /computers                  add one {"id"?, "policyGroup"?, "systemUuid"?, ...}
  DELETE /computers/{id}             forget one
  GET    /tokens                     identity tokens and backend sessions issued
  GET    /faults                     active faults
  POST   /faults                     add one (see Fault); replies {"id": n}
  DELETE /faults[/{id}]              clear all faults or one
  GET    /ws                         websocket links: target, headers, messages, pings
  POST   /ws/push                    {"text", "link"?, "fragments"?, "binary"?} -> {"sent": n}
  POST   /ws/close                   {"mode": frame | drop | reset, "code"?, "link"?}
  POST   /ws/refuse                  {"status"?, "reason"?, "body"?, "times"?, "retry_after"?}
                                     -> a fault id; retry_after: the Retry-After header's text
  POST   /ws/silence                 {"silent": bool}: received pings get no pong
  POST   /servers/{backend|identity}/stop|start
  POST   /servers/{backend|identity}/tls  {"mode": trusted | untrusted | wrong-host | expired,
                                     or plain (backend only)}: the certificate it presents;
                                     POST /identity/tls is the identity server's
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import uuid
from datetime import datetime, timezone
from http import HTTPStatus
from urllib.parse import parse_qsl, unquote

from aiohttp import WSMsgType, web

TOKEN_PATH = "/auth/realms/korvel/protocol/openid-connect/token"
JOIN_PATH = "/api/v1/join/computer"
AUTH_PATH = "/api/v1/auth"
LOGOUT_PATH = "/api/v1/auth/logout"
USER_BY_ID_PREFIX = "/api/v1/users/userId/"
USER_BY_UID_PREFIX = "/api/v1/users/uid/"
WS_PATH = "/wscomputer"

SERVERS = ("backend", "identity")
USER_STATES = ("active", "temporarily_disabled", "disabled")
TLS_MODES = ("trusted", "untrusted", "wrong-host", "expired")
# The backend can also speak plain HTTP and websocket.
BACKEND_TLS_MODES = TLS_MODES + ("plain",)
FAULT_ACTIONS = ("respond", "delay", "hang", "close", "reset")
WRONG_HOST = "wrong-host.invalid"

DEFAULT_DOMAIN = "quorvex"
DEFAULT_ADMINS = {"join_admin": "plumbo8806%"}
DEFAULT_USERS = {
    "alice": {"password": "alice-pass", "state": "active"},
    "bob": {"password": "bob-pass", "state": "active"},
    "carol": {"password": "carol-pass", "state": "temporarily_disabled"},
    "dave": {"password": "dave-pass", "state": "disabled"},
}
DEFAULT_SETTINGS = {
    "policy_group_id": "pg-default",
    "clients": ["zeb-agent"],
    "max_failures": 0,
    "token_lifetime": 300,
}


def default_directory(domain):
    names = ("alice", "bob", "carol", "dave")
    return [{
        "userId": f"{name}@{domain}",
        "uid": {"id": 50101 + index},
        "username": name,
        "displayName": name.capitalize(),
        "email": f"{name}@{domain}.example",
        "enabled": True,
    } for index, name in enumerate(names)]


class BadRequest(Exception):
    """A control request that cannot be carried out; answered with 400."""


def now_iso():
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds")


def loopback_address(text):
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an IP address")
    if address.version != 4 or not address.is_loopback:
        raise argparse.ArgumentTypeError(f"{text} is not an IPv4 loopback address (127.0.0.0/8)")
    return str(address)


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{text} is not a port number")
    return value


# ---------------------------------------------------------------------------------------------
# Certificates

def _openssl(*args):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {result.stderr.strip()}")


def _alt_names(hosts):
    lines, dns, ip = [], 0, 0
    for host in hosts:
        try:
            ipaddress.ip_address(host)
            ip += 1
            lines.append(f"IP.{ip} = {host}")
        except ValueError:
            dns += 1
            lines.append(f"DNS.{dns} = {host}")
    return "\n".join(lines)


def make_certificates(cert_dir, hosts):
    """Writes two CAs and four server certificates into cert_dir; returns their paths.

    trusted:    server.pem/server.key signed by ca.pem, subjectAltName = hosts
    untrusted:  untrusted-server.pem signed by untrusted-ca.pem (a CA nobody is told about)
    wrong-host: wrong-host-server.pem signed by ca.pem, for WRONG_HOST only
    expired:    expired-server.pem signed by ca.pem for the hosts, no longer valid
    """
    os.makedirs(cert_dir, exist_ok=True)
    conf = os.path.join(cert_dir, "openssl.cnf")
    with open(conf, "w") as out:
        out.write(f"""[req]
distinguished_name = dn
prompt = no
[dn]
CN = zeb-sim
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = @alt
[wrong_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:{WRONG_HOST}
[alt]
{_alt_names(hosts)}
""")
    key_args = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def path(name):
        return os.path.join(cert_dir, name)

    def ca(name, subject):
        _openssl("req", "-x509", "-new", "-config", conf, "-extensions", "ca_ext", *key_args,
                 "-keyout", path(name + ".key"), "-out", path(name + ".pem"),
                 "-days", "3650", "-sha256", "-subj", subject)

    def server(name, ca_name, extensions, common_name, days="825"):
        _openssl("req", "-new", "-config", conf, *key_args, "-keyout", path(name + ".key"),
                 "-out", path(name + ".csr"), "-subj", f"/CN={common_name}")
        _openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca_name + ".pem"),
                 "-CAkey", path(ca_name + ".key"), "-set_serial", "0x" + secrets.token_hex(16),
                 "-days", days, "-sha256", "-extfile", conf, "-extensions", extensions,
                 "-out", path(name + ".pem"))
        os.remove(path(name + ".csr"))

    ca("ca", "/CN=zeb-sim test CA")
    ca("untrusted-ca", "/CN=zeb-sim untrusted CA")
    server("server", "ca", "server_ext", hosts[0])
    server("untrusted-server", "untrusted-ca", "server_ext", hosts[0])
    server("wrong-host-server", "ca", "wrong_ext", WRONG_HOST)
    # Valid until a day before it was made.
    server("expired-server", "ca", "server_ext", hosts[0], days="-1")
    return {
        "ca_file": path("ca.pem"),
        "untrusted_ca_file": path("untrusted-ca.pem"),
        "trusted": (path("server.pem"), path("server.key")),
        "untrusted": (path("untrusted-server.pem"), path("untrusted-server.key")),
        "wrong-host": (path("wrong-host-server.pem"), path("wrong-host-server.key")),
        "expired": (path("expired-server.pem"), path("expired-server.key")),
    }


# ---------------------------------------------------------------------------------------------
# Pieces of state

def make_token(key, claims):
    """A JWT-shaped token (HS256 over the simulator's random key)."""
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    header = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    payload = b64(json.dumps(claims, separators=(",", ":")).encode())
    signature = hmac.new(key, f"{header}.{payload}".encode(), hashlib.sha256).digest()
    return f"{header}.{payload}.{b64(signature)}"


class Fault:
    """One injected failure, matched by server, method and a prefix of the request target.

    action: respond (status, reason, body, headers, content_type), delay (answer normally
    after `delay` seconds), hang (never answer), close (close the connection without a reply),
    reset (close with a TCP reset). `delay` also applies before respond, close and reset.
    times: how many requests it serves before it is gone; None for until cleared.
    """

    FIELDS = ("server", "method", "path", "action", "status", "reason", "body", "headers",
              "content_type", "delay", "times")

    def __init__(self, fault_id, fields):
        unknown = set(fields) - set(self.FIELDS)
        if unknown:
            raise BadRequest(f"unknown fault fields: {sorted(unknown)}")
        self.id = fault_id
        self.server = fields.get("server", "backend")
        self.method = (fields.get("method") or "*").upper()
        self.path = fields.get("path", "/")
        self.action = fields.get("action", "respond")
        self.status = fields.get("status", 500 if self.action == "respond" else None)
        self.reason = fields.get("reason")
        self.body = fields.get("body")
        self.headers = fields.get("headers") or {}
        self.content_type = fields.get("content_type", "application/json")
        self.delay = fields.get("delay")
        self.times = fields.get("times", 1)
        self.hits = 0
        if self.server not in SERVERS:
            raise BadRequest(f"server must be one of {SERVERS}")
        if self.action not in FAULT_ACTIONS:
            raise BadRequest(f"action must be one of {FAULT_ACTIONS}")
        if not isinstance(self.path, str) or not self.path.startswith("/"):
            raise BadRequest("path must be a string starting with /")
        if self.action == "respond" and not (isinstance(self.status, int) and 100 <= self.status <= 999):
            raise BadRequest("respond needs an integer status from 100 to 999")
        if self.action == "delay" and not isinstance(self.delay, (int, float)):
            raise BadRequest("delay needs a number of seconds in 'delay'")
        if self.delay is not None and (not isinstance(self.delay, (int, float)) or self.delay < 0):
            raise BadRequest("delay must be a non-negative number")
        if self.times is not None and (not isinstance(self.times, int) or self.times < 1):
            raise BadRequest("times must be a positive integer or null")
        if self.reason is not None and (not isinstance(self.reason, str) or "\n" in self.reason or "\r" in self.reason):
            raise BadRequest("reason must be a one-line string")
        if not isinstance(self.headers, dict):
            raise BadRequest("headers must be an object")

    def matches(self, server, method, target):
        return (self.server == server and self.method in ("*", method)
                and target.startswith(self.path))

    def body_bytes(self):
        if self.body is None:
            return b""
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body, separators=(",", ":")).encode()

    def describe(self):
        data = {name: getattr(self, name) for name in self.FIELDS}
        data.update(id=self.id, hits=self.hits)
        return data


class Link:
    """One accepted websocket connection on /wscomputer."""

    def __init__(self, link_id, request, ws):
        self.id = link_id
        self.request = request
        self.ws = ws
        self.target = request.raw_path
        self.uuid = request.query.get("uuid")
        self.headers = [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers]
        peer = request.transport.get_extra_info("peername") if request.transport else None
        self.peer = list(peer[:2]) if peer else None
        self.opened = time.time()
        self.closed = None
        self.close_code = None
        self.close_reason = None
        self.messages = []
        self.pings = []
        self.pongs = []
        self.pushed = []
        self.closer = None
        self.closed_by = None

    @property
    def open(self):
        return self.closed is None

    def describe(self):
        return {
            "id": self.id, "target": self.target, "uuid": self.uuid, "headers": self.headers,
            "host": next((v for k, v in self.headers if k.lower() == "host"), None),
            "peer": self.peer, "open": self.open, "opened": self.opened, "closed": self.closed,
            "close_code": self.close_code, "close_reason": self.close_reason,
            "closed_by": self.closed_by,
            "messages": self.messages, "pings": self.pings, "pongs": self.pongs,
            "pushed": self.pushed,
        }


def ws_frame(opcode, payload, fin):
    """One unmasked (server-to-client) websocket frame."""
    head = bytes([(0x80 if fin else 0) | opcode])
    size = len(payload)
    if size < 126:
        head += bytes([size])
    elif size < 65536:
        head += bytes([126]) + struct.pack("!H", size)
    else:
        head += bytes([127]) + struct.pack("!Q", size)
    return head + payload


def reset_transport(transport):
    """Closes a connection with a TCP reset (SO_LINGER 0) instead of a FIN."""
    if transport is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    transport.abort()


class Listener:
    """One HTTP(S) server that can stop listening and listen again on the same address."""

    def __init__(self, name, app, address, port, ssl_factory=None):
        self.name = name
        self.address = address
        self.port = port
        self.ssl_factory = ssl_factory
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False)
        self.site = None

    @property
    def listening(self):
        return self.site is not None

    async def setup(self):
        await self.runner.setup()

    async def start(self):
        if self.site is not None:
            return
        ssl_context = self.ssl_factory() if self.ssl_factory else None
        site = web.TCPSite(self.runner, self.address, self.port, ssl_context=ssl_context,
                           shutdown_timeout=0.2, reuse_address=True)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        self.site = site

    async def stop(self):
        site, self.site = self.site, None
        if site is not None:
            await site.stop()


# ---------------------------------------------------------------------------------------------
# The simulator

class Simulator:
    def __init__(self, args, certs):
        self.args = args
        self.certs = certs
        self.key = secrets.token_bytes(32)
        self.domain = args.domain
        self.seq = 0
        self.fault_ids = 0
        self.link_ids = 0
        self.reset_state()
        self.backend = Listener("backend", self.make_app(self.handle_backend),
                                args.backend_address, args.backend_port, lambda: self.server_ssl("backend"))
        self.identity = Listener("identity", self.make_app(self.handle_identity),
                                 args.identity_address, args.identity_port,
                                 lambda: self.server_ssl("identity"))
        control = web.Application(middlewares=[self.control_errors])
        self.add_control_routes(control)
        self.control = Listener("control", control, args.control_address, args.control_port)

    def reset_state(self):
        self.records = []
        self.handshakes = []
        self.admins = dict(DEFAULT_ADMINS)
        self.users = json.loads(json.dumps(DEFAULT_USERS))
        self.failures = {}
        self.directory = default_directory(self.domain)
        self.settings = json.loads(json.dumps(DEFAULT_SETTINGS))
        self.computers = {}
        self.identity_tokens = {}
        self.backend_sessions = {}
        self.faults = []
        self.links = []
        self.silent = False
        self.tls_modes = self.initial_tls_modes()

    def next_seq(self):
        self.seq += 1
        return self.seq

    @staticmethod
    def make_app(handler):
        app = web.Application(client_max_size=16 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", handler)
        return app

    def initial_tls_modes(self):
        return {"backend": "plain" if self.args.backend_plain else "trusted", "identity": "trusted"}

    def server_ssl(self, server):
        """The TLS context a server listens with (one per listening period, so that the
        session tickets it issues resume), or None for a plain backend."""
        mode = self.tls_modes[server]
        if mode == "plain":
            return None
        certificate, key = self.certs[mode]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)

        def hello(ssl_object, server_name, _context):
            try:
                ssl_object.zeb_sni = server_name
            except AttributeError:
                pass
            self.handshakes.append({"seq": self.next_seq(), "time": time.time(), "server": server,
                                    "sni": server_name, "tls_mode": mode})
        context.sni_callback = hello
        return context

    async def start(self):
        for listener in (self.backend, self.identity, self.control):
            await listener.setup()
            await listener.start()

    def ready_info(self):
        return {
            "backend": f"{self.backend.address}:{self.backend.port}",
            "identity": f"{self.identity.address}:{self.identity.port}",
            "control": f"{self.control.address}:{self.control.port}",
            "ca_file": self.certs["ca_file"],
            "untrusted_ca_file": self.certs["untrusted_ca_file"],
            "hosts": self.args.host,
        }

    # --- recording and faults ----------------------------------------------------------------

    async def record(self, server, request):
        body = await request.read()
        text = body.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        transport = request.transport
        peer = transport.get_extra_info("peername") if transport else None
        ssl_object = transport.get_extra_info("ssl_object") if transport else None
        sni = getattr(ssl_object, "zeb_sni", None)
        target = request.raw_path
        path, _, query = target.partition("?")
        entry = {
            "seq": self.next_seq(), "server": server, "time": time.time(),
            "method": request.method, "target": target, "path": path, "query": query,
            "version": f"{request.version.major}.{request.version.minor}",
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": text, "json": parsed, "peer": list(peer[:2]) if peer else None,
            "tls": ssl_object is not None, "sni": sni,
            "resumed": ssl_object.session_reused if ssl_object is not None else None,
            "fault": None, "status": None,
        }
        self.records.append(entry)
        return entry, body

    def take_fault(self, server, method, target):
        for fault in self.faults:
            if fault.matches(server, method, target):
                fault.hits += 1
                if fault.times is not None:
                    fault.times -= 1
                    if fault.times == 0:
                        self.faults.remove(fault)
                return fault
        return None

    @staticmethod
    async def wait_until_gone(request):
        """Holds a request without answering until its client goes away, then abandons it."""
        while request.transport is not None and not request.transport.is_closing():
            await asyncio.sleep(0.1)
        raise asyncio.CancelledError()

    async def apply_fault(self, fault, request):
        """Returns a response to send, None to go on normally, or never returns."""
        if fault.action == "hang":
            await self.wait_until_gone(request)
        if fault.delay:
            await asyncio.sleep(fault.delay)
        if fault.action == "delay":
            return None
        if fault.action == "close":
            if request.transport is not None:
                request.transport.close()
            await self.wait_until_gone(request)
        if fault.action == "reset":
            reset_transport(request.transport)
            await self.wait_until_gone(request)
        response = web.Response(status=fault.status, reason=fault.reason, body=fault.body_bytes(),
                                headers=fault.headers)
        if fault.body is not None and "Content-Type" not in fault.headers:
            response.content_type = fault.content_type
        return response

    async def serve(self, server, request, route):
        entry, body = await self.record(server, request)
        fault = self.take_fault(server, request.method, entry["target"])
        response = None
        if fault is not None:
            entry["fault"] = fault.id
            response = await self.apply_fault(fault, request)
        if response is None:
            response = await route(request, entry, body)
        entry["status"] = response.status
        return response

    # --- answers -----------------------------------------------------------------------------

    @staticmethod
    def json_response(status, data, reason=None, headers=None):
        return web.Response(status=status, reason=reason, headers=headers,
                            text=json.dumps(data, separators=(",", ":")),
                            content_type="application/json")

    def backend_error(self, status, message, entry):
        phrase = HTTPStatus(status).phrase
        return self.json_response(status, {"timestamp": now_iso(), "status": status,
                                           "error": phrase, "message": message,
                                           "path": entry["path"]})

    @staticmethod
    def bearer(request):
        value = request.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer":
            return None
        return token.strip() or None

    # --- backend -----------------------------------------------------------------------------

    async def handle_backend(self, request):
        return await self.serve("backend", request, self.route_backend)

    async def route_backend(self, request, entry, body):
        path = entry["path"]
        routes = [
            (path == WS_PATH, "GET", lambda: self.websocket(request, entry)),
            (path == JOIN_PATH, "POST", lambda: self.join(entry)),
            (path == AUTH_PATH, "POST", lambda: self.backend_login(request, entry)),
            (path == LOGOUT_PATH, "DELETE", lambda: self.logout(request, entry)),
            (path.startswith((USER_BY_ID_PREFIX, USER_BY_UID_PREFIX)), "GET",
             lambda: self.lookup(request, entry)),
        ]
        for matches, method, answer in routes:
            if matches:
                if request.method != method:
                    return self.backend_error(405, "method not allowed", entry)
                response = answer()
                return await response if asyncio.iscoroutine(response) else response
        return self.backend_error(404, "no such endpoint", entry)

    def join(self, entry):
        data = entry["json"]
        if not isinstance(data, dict) or not isinstance(data.get("id"), str) \
                or not isinstance(data.get("password"), str) \
                or not isinstance(data.get("postComputer"), dict):
            return self.backend_error(400, "expected {id, password, postComputer}", entry)
        if self.admins.get(data["id"]) != data["password"]:
            return self.backend_error(401, "invalid administrator id or password", entry)
        described = data["postComputer"]
        system_uuid = described.get("systemUuid")
        computer = next((c for c in self.computers.values()
                         if system_uuid is not None and c.get("systemUuid") == system_uuid), None)
        if computer is None:
            computer = self.add_computer({})
        for key in ("hostname", "os", "architecture", "agentVersion", "systemUuid"):
            if key in described:
                computer[key] = described[key]
        computer["joins"] = computer.get("joins", 0) + 1
        computer["joinedBy"] = data["id"]
        computer["lastJoin"] = now_iso()
        return self.json_response(200, {"getComputer": computer})

    def add_computer(self, fields):
        computer_id = fields.get("id", str(uuid.uuid4()))
        group = fields.get("policyGroup", {"id": self.settings["policy_group_id"], "name": "Default"})
        if not isinstance(computer_id, str) or not computer_id:
            raise BadRequest("id must be a non-empty string")
        if isinstance(group, str):
            group = {"id": group, "name": group}
        computer = dict(fields, id=computer_id, policyGroup=group)
        computer.setdefault("createdAt", now_iso())
        self.computers[computer_id] = computer
        return computer

    def valid_identity_token(self, token):
        issued = self.identity_tokens.get(token) if token else None
        return issued is not None and issued["exp"] > time.time()

    def backend_login(self, request, entry):
        token = self.bearer(request)
        if not self.valid_identity_token(token):
            return self.backend_error(401, "invalid or expired identity token", entry)
        data = entry["json"]
        if not isinstance(data, dict) or not isinstance(data.get("computerId"), str):
            return self.backend_error(400, "expected {computerId}", entry)
        if data["computerId"] not in self.computers:
            return self.backend_error(401, "unknown computer", entry)
        user = self.identity_tokens[token]["user"]
        issued = int(time.time())
        claims = {"sub": user, "computerId": data["computerId"], "iat": issued,
                  "exp": issued + 3600, "jti": str(uuid.uuid4())}
        access = make_token(self.key, dict(claims, typ="access"))
        refresh = make_token(self.key, dict(claims, typ="refresh"))
        self.backend_sessions[access] = {"access_token": access, "refresh_token": refresh,
                                         "user": user, "computerId": data["computerId"],
                                         "issued": issued, "logged_out": None}
        return self.json_response(200, {"access_token": access, "refresh_token": refresh,
                                        "token_type": "Bearer", "expires_in": 3600, "user": user})

    def logout(self, request, entry):
        session = self.backend_sessions.get(self.bearer(request) or "")
        if session is None or session["logged_out"] is not None:
            return self.backend_error(401, "invalid access token", entry)
        session["logged_out"] = time.time()
        return self.json_response(200, {"message": "logged out"})

    def lookup(self, request, entry):
        if (self.bearer(request) or "") not in self.computers:
            return self.backend_error(401, "unknown computer", entry)
        path = entry["path"]
        if path.startswith(USER_BY_ID_PREFIX):
            user_id = unquote(path[len(USER_BY_ID_PREFIX):])
            found = [r for r in self.directory if r.get("userId") == user_id]
        else:
            text = path[len(USER_BY_UID_PREFIX):]
            if not text.isdigit():
                return self.backend_error(400, "uid must be decimal digits", entry)
            found = [r for r in self.directory
                     if isinstance(r.get("uid"), dict) and r["uid"].get("id") == int(text)]
        if not found:
            return self.backend_error(404, "user not found", entry)
        return self.json_response(200, found[0])

    async def websocket(self, request, entry):
        if (request.query.get("uuid") or "") not in self.computers:
            return self.backend_error(403, "unknown computer", entry)
        ws = web.WebSocketResponse(autoping=False, compress=False, max_msg_size=0)
        if not ws.can_prepare(request).ok:
            return self.backend_error(400, "not a websocket upgrade", entry)
        await ws.prepare(request)
        entry["status"] = 101
        self.link_ids += 1
        link = Link(self.link_ids, request, ws)
        self.links.append(link)
        try:
            while True:
                msg = await ws.receive()
                stamp = time.time()
                if msg.type == WSMsgType.TEXT:
                    link.messages.append({"time": stamp, "type": "text", "data": msg.data})
                elif msg.type == WSMsgType.BINARY:
                    link.messages.append({"time": stamp, "type": "binary",
                                          "data": base64.b64encode(msg.data).decode()})
                elif msg.type == WSMsgType.PING:
                    link.pings.append({"time": stamp, "data": msg.data.hex(), "answered": not self.silent})
                    if not self.silent:
                        await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    link.pongs.append({"time": stamp, "data": msg.data.hex()})
                elif msg.type == WSMsgType.CLOSE:
                    link.close_code, link.close_reason = msg.data, msg.extra
                    link.closed_by = "client"
                    break
                elif msg.type == WSMsgType.CLOSING and link.closer is not None:
                    # close() from the control API has interrupted this receive; it sends
                    # the close frame once this loop stops reading.
                    await link.closer
                    break
                else:
                    break
        finally:
            link.closed = time.time()
            if link.close_code is None:
                link.close_code = ws.close_code
        return ws

    # --- identity server ---------------------------------------------------------------------

    async def handle_identity(self, request):
        return await self.serve("identity", request, self.route_identity)

    @staticmethod
    def oauth_error(status, error, description):
        return Simulator.json_response(status, {"error": error, "error_description": description},
                                       headers={"Cache-Control": "no-store", "Pragma": "no-cache"})

    async def route_identity(self, request, entry, body):
        if entry["path"] != TOKEN_PATH:
            return self.json_response(404, {"error": "Not Found"})
        if request.method != "POST":
            return self.json_response(405, {"error": "Method Not Allowed"})
        if request.content_type != "application/x-www-form-urlencoded":
            return self.oauth_error(400, "invalid_request", "expected a form body")
        pairs = parse_qsl(entry["body"], keep_blank_values=True)
        form = {}
        for name, value in pairs:
            if name in form:
                return self.oauth_error(400, "invalid_request", f"duplicated parameter: {name}")
            form[name] = value
        if form.get("client_id") not in self.settings["clients"]:
            return self.oauth_error(401, "invalid_client", "Invalid client or Invalid client credentials")
        if "grant_type" not in form:
            return self.oauth_error(400, "invalid_request", "Missing form parameter: grant_type")
        if form["grant_type"] != "password":
            return self.oauth_error(400, "unsupported_grant_type", "Unsupported grant_type")
        for name in ("username", "password"):
            if not form.get(name):
                return self.oauth_error(401, "invalid_grant", "Invalid user credentials")
        name = form["username"]
        user = self.users.get(name)
        if user is None:
            return self.oauth_error(401, "invalid_grant", "Invalid user credentials")
        state = user.get("state", "active")
        if state == "disabled":
            return self.oauth_error(400, "invalid_grant", "Account disabled")
        if state == "temporarily_disabled":
            return self.oauth_error(400, "user_temporarily_disabled", "User temporarily disabled")
        if user.get("password") != form["password"]:
            self.failures[name] = self.failures.get(name, 0) + 1
            limit = self.settings["max_failures"]
            if limit and self.failures[name] >= limit:
                user["state"] = "temporarily_disabled"
            return self.oauth_error(401, "invalid_grant", "Invalid user credentials")
        self.failures.pop(name, None)
        issued = int(time.time())
        lifetime = self.settings["token_lifetime"]
        session = str(uuid.uuid4())
        claims = {"exp": issued + lifetime, "iat": issued, "jti": str(uuid.uuid4()),
                  "iss": f"https://{request.host}/auth/realms/korvel", "typ": "Bearer",
                  "azp": form["client_id"], "session_state": session,
                  "preferred_username": name, "sub": str(uuid.uuid5(uuid.NAMESPACE_OID, name))}
        access = make_token(self.key, claims)
        refresh = make_token(self.key, dict(claims, typ="Refresh", exp=issued + 1800))
        self.identity_tokens[access] = {"user": name, "client_id": form["client_id"],
                                        "iat": issued, "exp": issued + lifetime}
        return self.json_response(200, {
            "access_token": access, "expires_in": lifetime, "refresh_expires_in": 1800,
            "refresh_token": refresh, "token_type": "Bearer", "not-before-policy": 0,
            "session_state": session, "scope": "profile email",
        }, headers={"Cache-Control": "no-store", "Pragma": "no-cache"})

    # --- control API -------------------------------------------------------------------------

    @web.middleware
    async def control_errors(self, request, handler):
        try:
            return await handler(request)
        except (BadRequest, ValueError) as exc:
            return self.json_response(400, {"error": str(exc)})

    @staticmethod
    async def body(request, kind=dict):
        try:
            data = await request.json() if await request.read() else kind()
        except ValueError:
            raise BadRequest("body is not JSON")
        if not isinstance(data, kind):
            raise BadRequest(f"body must be a JSON {kind.__name__}")
        return data

    def add_control_routes(self, app):
        ok = self.json_response
        r = app.router

        async def state(request):
            return ok(200, self.state())

        async def reset(request):
            await self.reset()
            return ok(200, self.state())

        async def records(request):
            server = request.query.get("server")
            since = int(request.query.get("since", 0))
            return ok(200, [e for e in self.records
                            if (server is None or e["server"] == server) and e["seq"] > since])

        async def clear_records(request):
            server = request.query.get("server")
            self.records = [e for e in self.records if server is not None and e["server"] != server]
            self.handshakes = [h for h in self.handshakes if server is not None and h["server"] != server]
            if server in (None, "backend"):
                self.links = [link for link in self.links if link.open]
            return ok(200, {})

        async def handshakes(request):
            server = request.query.get("server", "identity")
            return ok(200, [h for h in self.handshakes if h["server"] == server])

        async def get_admins(request):
            return ok(200, self.admins)

        async def put_admins(request):
            data = await self.body(request)
            if not all(isinstance(v, str) for v in data.values()):
                raise BadRequest("passwords must be strings")
            self.admins = data
            return ok(200, self.admins)

        async def get_users(request):
            return ok(200, self.users)

        async def put_users(request):
            data = await self.body(request)
            users = {}
            for name, account in data.items():
                if isinstance(account, str):
                    account = {"password": account}
                if not isinstance(account, dict) or not isinstance(account.get("password"), str):
                    raise BadRequest(f"user {name}: expected a password string")
                account = dict(account)
                account.setdefault("state", "active")
                if account["state"] not in USER_STATES:
                    raise BadRequest(f"user {name}: state must be one of {USER_STATES}")
                users[name] = account
            self.users = users
            self.failures = {}
            return ok(200, self.users)

        async def get_directory(request):
            return ok(200, self.directory)

        async def put_directory(request):
            data = await self.body(request, list)
            if not all(isinstance(r, dict) for r in data):
                raise BadRequest("records must be objects")
            self.directory = data
            return ok(200, self.directory)

        async def get_settings(request):
            return ok(200, self.settings)

        async def put_settings(request):
            data = await self.body(request)
            unknown = set(data) - set(DEFAULT_SETTINGS)
            if unknown:
                raise BadRequest(f"unknown settings: {sorted(unknown)}")
            self.settings.update(data)
            return ok(200, self.settings)

        async def get_computers(request):
            return ok(200, list(self.computers.values()))

        async def post_computer(request):
            return ok(200, self.add_computer(await self.body(request)))

        async def delete_computer(request):
            if self.computers.pop(request.match_info["id"], None) is None:
                return ok(404, {"error": "no such computer"})
            return ok(200, {})

        async def tokens(request):
            return ok(200, {"identity": self.identity_tokens,
                            "backend": list(self.backend_sessions.values())})

        async def get_faults(request):
            return ok(200, [f.describe() for f in self.faults])

        async def post_fault(request):
            return ok(200, {"id": self.add_fault(await self.body(request)).id})

        async def delete_faults(request):
            self.faults = []
            return ok(200, {})

        async def delete_fault(request):
            fault_id = int(request.match_info["id"])
            self.faults = [f for f in self.faults if f.id != fault_id]
            return ok(200, {})

        async def get_links(request):
            return ok(200, [link.describe() for link in self.links])

        async def push(request):
            data = await self.body(request)
            text = data.get("text")
            if not isinstance(text, str):
                raise BadRequest("text must be a string")
            fragments = data.get("fragments", 1)
            if not isinstance(fragments, int) or fragments < 1:
                raise BadRequest("fragments must be a positive integer")
            sent = 0
            for link in self.chosen_links(data):
                await self.push_to(link, text, fragments, bool(data.get("binary")))
                sent += 1
            return ok(200, {"sent": sent})

        async def close(request):
            data = await self.body(request)
            mode = data.get("mode", "frame")
            if mode not in ("frame", "drop", "reset"):
                raise BadRequest("mode must be frame, drop or reset")
            links = self.chosen_links(data)
            for link in links:
                self.close_link(link, mode, data.get("code", 1000), data.get("reason", ""))
            return ok(200, {"closed": len(links)})

        async def refuse(request):
            data = await self.body(request)
            fields = {"server": "backend", "method": "GET", "path": WS_PATH, "action": "respond",
                    "status": data.get("status", 503), "times": data.get("times")}
            for key in ("reason", "body"):
                if key in data:
                    fields[key] = data[key]
            if "retry_after" in data:
                value = data["retry_after"]
                if not isinstance(value, (str, int)) or "\n" in str(value) or "\r" in str(value):
                    raise BadRequest("retry_after must be a one-line string or an integer")
                fields["headers"] = {"Retry-After": str(value)}
            return ok(200, {"id": self.add_fault(fields).id})

        async def silence(request):
            data = await self.body(request)
            self.silent = bool(data.get("silent", True))
            return ok(200, {"silent": self.silent})

        async def server_action(request):
            listener = {"backend": self.backend, "identity": self.identity}.get(request.match_info["name"])
            if listener is None:
                return ok(404, {"error": "no such server"})
            if request.match_info["action"] == "stop":
                await self.stop_server(listener)
            else:
                await listener.start()
            return ok(200, self.state())

        async def tls(request):
            server = request.match_info.get("name", "identity")
            if server not in SERVERS:
                return ok(404, {"error": "no such server"})
            modes = BACKEND_TLS_MODES if server == "backend" else TLS_MODES
            data = await self.body(request)
            if data.get("mode") not in modes:
                raise BadRequest(f"mode must be one of {modes}")
            self.tls_modes[server] = data["mode"]
            await self.relisten(server)
            return ok(200, {"mode": data["mode"]})

        r.add_get("/state", state)
        r.add_post("/reset", reset)
        r.add_get("/records", records)
        r.add_delete("/records", clear_records)
        r.add_get("/handshakes", handshakes)
        r.add_get("/admins", get_admins)
        r.add_put("/admins", put_admins)
        r.add_get("/users", get_users)
        r.add_put("/users", put_users)
        r.add_get("/directory", get_directory)
        r.add_put("/directory", put_directory)
        r.add_get("/settings", get_settings)
        r.add_put("/settings", put_settings)
        r.add_get("/computers", get_computers)
        r.add_post("/computers", post_computer)
        r.add_delete("/computers/{id}", delete_computer)
        r.add_get("/tokens", tokens)
        r.add_get("/faults", get_faults)
        r.add_post("/faults", post_fault)
        r.add_delete("/faults", delete_faults)
        r.add_delete("/faults/{id:\\d+}", delete_fault)
        r.add_get("/ws", get_links)
        r.add_post("/ws/push", push)
        r.add_post("/ws/close", close)
        r.add_post("/ws/refuse", refuse)
        r.add_post("/ws/silence", silence)
        r.add_post("/servers/{name}/{action:stop|start}", server_action)
        r.add_post("/identity/tls", tls)
        r.add_post("/servers/{name}/tls", tls)

    def add_fault(self, fields):
        self.fault_ids += 1
        fault = Fault(self.fault_ids, fields)
        self.faults.append(fault)
        return fault

    def chosen_links(self, data):
        wanted = data.get("link")
        return [link for link in self.links if link.open and wanted in (None, link.id)]

    async def push_to(self, link, text, fragments, binary):
        payload = text.encode()
        link.pushed.append({"time": time.time(), "data": text, "fragments": fragments, "binary": binary})
        if fragments == 1:
            await (link.ws.send_bytes(payload) if binary else link.ws.send_str(text))
            return
        size = max(1, -(-len(payload) // fragments))
        pieces = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
        transport = link.request.transport
        for index, piece in enumerate(pieces):
            opcode = (0x2 if binary else 0x1) if index == 0 else 0x0
            transport.write(ws_frame(opcode, piece, fin=index == len(pieces) - 1))

    def close_link(self, link, mode, code=1000, reason=""):
        link.closed_by = "server"
        if mode == "frame":
            if link.closer is None:
                link.close_code, link.close_reason = code, reason
                link.closer = asyncio.ensure_future(link.ws.close(code=code, message=reason.encode()))
        elif mode == "drop":
            if link.request.transport is not None:
                link.request.transport.close()
        else:
            reset_transport(link.request.transport)

    async def stop_server(self, listener):
        if listener is self.backend:
            for link in self.links:
                if link.open:
                    self.close_link(link, "drop")
        await listener.stop()

    async def reset(self):
        for link in self.links:
            if link.open:
                self.close_link(link, "drop")
        changed = [s for s, mode in self.tls_modes.items() if mode != self.initial_tls_modes()[s]]
        self.reset_state()
        for server in changed:
            await self.relisten(server)
        await self.backend.start()
        await self.identity.start()

    def listener(self, server):
        return {"backend": self.backend, "identity": self.identity}[server]

    async def relisten(self, server):
        """Listens again with the server's current TLS mode; open links are dropped."""
        listener = self.listener(server)
        if listener.listening:
            await self.stop_server(listener)
            await listener.start()

    def state(self):
        return {
            "backend": {"address": self.backend.address, "port": self.backend.port,
                        "listening": self.backend.listening, "tls_mode": self.tls_modes["backend"]},
            "identity": {"address": self.identity.address, "port": self.identity.port,
                         "listening": self.identity.listening, "tls_mode": self.tls_modes["identity"],
                         "token_path": TOKEN_PATH},
            "control": {"address": self.control.address, "port": self.control.port},
            "ca_file": self.certs["ca_file"],
            "untrusted_ca_file": self.certs["untrusted_ca_file"],
            "cert_dir": self.args.cert_dir,
            "hosts": self.args.host,
            "domain": self.domain,
            "computers": list(self.computers.values()),
            "links": [{"id": l.id, "target": l.target, "open": l.open,
                       "messages": len(l.messages)} for l in self.links],
            "silent": self.silent,
            "faults": [f.describe() for f in self.faults],
            "settings": self.settings,
        }


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Plays the management backend and the identity server for tests.")
    parser.add_argument("--backend-port", type=port_number, default=8080)
    parser.add_argument("--identity-port", type=port_number, default=8443)
    parser.add_argument("--control-port", type=port_number, default=8099)
    parser.add_argument("--backend-address", type=loopback_address, default="127.0.0.1")
    parser.add_argument("--identity-address", type=loopback_address, default="127.0.0.1")
    parser.add_argument("--control-address", type=loopback_address, default="127.0.0.1")
    parser.add_argument("--cert-dir", help="where the CAs and certificates are written (default: a new temporary directory)")
    parser.add_argument("--host", action="append",
                        help="a name or IP address the HTTPS certificate covers; repeatable (default: 127.0.0.1 and localhost)")
    parser.add_argument("--domain", default=DEFAULT_DOMAIN, help="domain of the default backend user records")
    parser.add_argument("--backend-plain", action="store_true",
                        help="the backend speaks plain HTTP and websocket instead of TLS")
    args = parser.parse_args(argv)
    if not args.host:
        args.host = ["127.0.0.1", "localhost"]
    if not args.cert_dir:
        args.cert_dir = tempfile.mkdtemp(prefix="zeb-sim-")
    args.cert_dir = os.path.abspath(args.cert_dir)
    return args


async def main(argv):
    args = parse_args(argv)
    certs = make_certificates(args.cert_dir, args.host)
    simulator = Simulator(args, certs)
    await simulator.start()
    print("zeb-sim ready " + json.dumps(simulator.ready_info()), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except KeyboardInterrupt:
        pass
