"""Tests of the domain simulator, with plain Python clients over loopback.

Run: /usr/bin/python3 -m pytest tests/sim
"""
import asyncio
import http.client
import json
import socket
import ssl
from urllib.parse import urlencode

import aiohttp
import pytest

from control import header, running_simulator

JOIN = "/api/v1/join/computer"
HELLO = '{"ip":"127.0.0.1","osVersion":"12","user":""}'


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with running_simulator(cert_dir=tmp_path_factory.mktemp("certs")) as simulator:
        yield simulator


@pytest.fixture(autouse=True)
def fresh(sim):
    sim.reset()


def tls_context(cafile=None):
    return ssl.create_default_context(cafile=cafile)


def backend(sim, method, target, body=None, headers=None, timeout=5, plain=False):
    """One exchange on a new connection, as the agent makes them; returns (status, reason, body).
    Over TLS, trusting the simulator's CA, unless `plain`."""
    connection = (http.client.HTTPConnection("127.0.0.1", sim.backend_port, timeout=timeout) if plain else
                  http.client.HTTPSConnection("127.0.0.1", sim.backend_port, timeout=timeout,
                                              context=tls_context(sim.ca_file)))
    try:
        data = None if body is None else json.dumps(body, separators=(",", ":"))
        all_headers = {"Content-Type": "application/json", **(headers or {})}
        connection.request(method, target, body=data, headers=all_headers)
        response = connection.getresponse()
        return response.status, response.reason, response.read().decode()
    finally:
        connection.close()


def join(sim, admin="join_admin", password="plumbo8806%", **kwargs):
    computer = {"agentVersion": "-", "architecture": "-", "hostname": "ws1", "os": "Varonix",
                "systemUuid": "0123456789abcdef0123456789abcdef"}
    return backend(sim, "POST", JOIN, {"id": admin, "password": password, "postComputer": computer}, **kwargs)


def token(sim, username, password, client_id="zeb-agent", cafile=None, host="127.0.0.1"):
    """The password grant at the identity server; returns (status, decoded JSON body)."""
    connection = http.client.HTTPSConnection(host, sim.identity_port, timeout=5,
                                             context=tls_context(cafile or sim.ca_file))
    try:
        form = urlencode({"client_id": client_id, "grant_type": "password",
                          "username": username, "password": password})
        connection.request("POST", sim.token_path, body=form,
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    finally:
        connection.close()


# --- join ------------------------------------------------------------------------------------

@pytest.mark.parametrize("admin, password, expected", [
    ("join_admin", "plumbo8806%", 200),
    ("join_admin", "plumbo8806", 401),
    ("someone", "plumbo8806%", 401),
])
def test_join_answers_known_admins_with_string_ids(sim, admin, password, expected):
    status, _, text = join(sim, admin, password)
    reply = json.loads(text)
    assert status == expected
    if expected == 200:
        computer = reply["getComputer"]
        assert isinstance(computer["id"], str) and computer["id"]
        assert isinstance(computer["policyGroup"]["id"], str)
        assert [c["id"] for c in sim.computers()] == [computer["id"]]
    else:
        assert reply["error"] == "Unauthorized"
        assert sim.computers() == []


def test_admins_table_replaces_the_default(sim):
    sim.set_admins({"root_admin": "s3cret"})
    assert join(sim, "join_admin", "plumbo8806%")[0] == 401
    assert join(sim, "root_admin", "s3cret")[0] == 200


def test_records_capture_host_header_and_body(sim):
    join(sim, headers={"Host": "backend.quorvex.local"})
    [record] = sim.records("backend")
    assert (record["method"], record["target"], record["status"]) == ("POST", JOIN, 200)
    assert header(record, "Host") == "backend.quorvex.local"
    assert record["body"].startswith('{"id":"join_admin","password":"plumbo8806%","postComputer":{')
    assert record["json"]["postComputer"]["systemUuid"] == "0123456789abcdef0123456789abcdef"
    sim.clear()
    assert sim.records() == []


# --- identity server -------------------------------------------------------------------------

@pytest.mark.parametrize("username, password, status, error", [
    ("alice", "alice-pass", 200, None),
    ("alice", "bob-pass", 401, {"error": "invalid_grant", "error_description": "Invalid user credentials"}),
    ("nobody", "x", 401, {"error": "invalid_grant", "error_description": "Invalid user credentials"}),
    ("carol", "carol-pass", 400, {"error": "user_temporarily_disabled"}),
    ("dave", "dave-pass", 400, {"error": "invalid_grant"}),
])
def test_token_endpoint(sim, username, password, status, error):
    got_status, reply = token(sim, username, password)
    assert got_status == status
    if error is None:
        assert reply["token_type"] == "Bearer" and reply["expires_in"] == 300
        assert isinstance(reply["access_token"], str) and reply["access_token"]
    else:
        assert {k: reply[k] for k in error} == error


def test_token_users_are_configurable_and_requests_recorded(sim):
    sim.set_users({"eve": "p w&d=%+"})
    assert token(sim, "eve", "p w&d=%+")[0] == 200
    assert token(sim, "alice", "alice-pass", host="localhost")[0] == 401
    [first, second] = sim.records("identity")
    assert first["body"].count("&") == 3 and first["sni"] is None
    assert (second["sni"], header(second, "Content-Type")) == ("localhost", "application/x-www-form-urlencoded")


def test_repeated_wrong_passwords_lock_the_user_when_configured(sim):
    sim.settings(max_failures=2)
    assert [token(sim, "alice", "wrong")[0] for _ in range(2)] == [401, 401]
    assert token(sim, "alice", "alice-pass") == (400, {"error": "user_temporarily_disabled",
                                                       "error_description": "User temporarily disabled"})


@pytest.mark.parametrize("server", ["identity", "backend"])
@pytest.mark.parametrize("mode, trust, host, refusal", [
    ("trusted", "ca", "127.0.0.1", None),
    ("trusted", "ca", "localhost", None),
    ("trusted", "system", "127.0.0.1", "unable to get local issuer certificate"),
    ("untrusted", "ca", "127.0.0.1", "unable to get local issuer certificate"),
    ("untrusted", "untrusted_ca", "127.0.0.1", None),
    ("wrong-host", "ca", "127.0.0.1", "IP address mismatch"),
    ("expired", "ca", "127.0.0.1", "certificate has expired"),
])
def test_certificate_verification(sim, server, mode, trust, host, refusal):
    sim.tls(mode, server)
    cafile = {"ca": sim.ca_file, "untrusted_ca": sim.untrusted_ca_file, "system": None}[trust]
    port = sim.identity_port if server == "identity" else sim.backend_port
    connection = http.client.HTTPSConnection(host, port, timeout=5, context=tls_context(cafile))
    try:
        if refusal is None:
            connection.connect()
        else:
            with pytest.raises(ssl.SSLCertVerificationError, match=refusal):
                connection.connect()
    finally:
        connection.close()
    [hello] = sim.handshakes(server)
    assert hello["sni"] == (None if host == "127.0.0.1" else host)


def test_backend_sessions_resume_and_plain_mode_lasts_until_reset(sim):
    context = tls_context(sim.ca_file)
    session = None
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", sim.backend_port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1", session=session) as tls:
                tls.sendall(b"GET /api/v1/users/uid/1 HTTP/1.1\r\nConnection: close\r\n\r\n")
                while tls.recv(4096):
                    pass
                session = tls.session
    assert [r["resumed"] for r in sim.records("backend")] == [False, True]

    sim.tls("plain", "backend")
    assert not sim.backend_tls
    assert backend(sim, "GET", "/api/v1/users/uid/1", plain=True)[0] == 401
    assert sim.records("backend")[-1]["tls"] is False
    sim.reset()
    assert sim.backend_tls and backend(sim, "GET", "/api/v1/users/uid/1")[0] == 401


# --- backend sign-in, sign-out and look-ups --------------------------------------------------

def test_sign_in_sign_out_and_look_ups(sim):
    computer_id = json.loads(join(sim)[2])["getComputer"]["id"]
    identity_token = token(sim, "alice", "alice-pass")[1]["access_token"]

    assert backend(sim, "POST", "/api/v1/auth", {"computerId": "other"},
                   {"Authorization": f"Bearer {identity_token}"})[0] == 401
    assert backend(sim, "POST", "/api/v1/auth", {"computerId": computer_id},
                   {"Authorization": "Bearer forged"})[0] == 401
    status, _, text = backend(sim, "POST", "/api/v1/auth", {"computerId": computer_id},
                              {"Authorization": f"Bearer {identity_token}"})
    assert status == 200
    tokens = json.loads(text)
    assert isinstance(tokens["access_token"], str) and isinstance(tokens["refresh_token"], str)

    logout = {"Authorization": f"Bearer {tokens['access_token']}"}
    assert backend(sim, "DELETE", "/api/v1/auth/logout", headers=logout)[0] == 200
    assert backend(sim, "DELETE", "/api/v1/auth/logout", headers=logout)[0] == 401

    as_computer = {"Authorization": f"Bearer {computer_id}"}
    for target, bearer, expected in [
        ("/api/v1/users/userId/alice%40quorvex", as_computer, 200),
        ("/api/v1/users/uid/50101", as_computer, 200),
        ("/api/v1/users/userId/alice%40elsewhere", as_computer, 404),
        ("/api/v1/users/uid/59999", as_computer, 404),
        ("/api/v1/users/uid/50101", {"Authorization": "Bearer not-a-computer"}, 401),
    ]:
        status, _, text = backend(sim, "GET", target, headers=bearer)
        assert status == expected, target
        if expected == 200:
            record = json.loads(text)
            assert (record["userId"], record["uid"]) == ("alice@quorvex", {"id": 50101})


# --- faults ----------------------------------------------------------------------------------

@pytest.mark.parametrize("fault, status, reason, body", [
    ({"status": 200, "body": {"getComputer": None}}, 200, "OK", '{"getComputer":null}'),
    ({"status": 200, "body": {"getComputer": {"id": 7, "policyGroup": {"id": 8}}}}, 200, "OK",
     '{"getComputer":{"id":7,"policyGroup":{"id":8}}}'),
    ({"status": 401, "reason": "", "body": "denied", "content_type": "text/plain"}, 401, "", "denied"),
    ({"status": 503, "reason": "Backend Busy"}, 503, "Backend Busy", ""),
])
def test_respond_fault_is_served_once_then_clears(sim, fault, status, reason, body):
    sim.fault("backend", "POST", "/api/v1/join", **fault)
    assert join(sim) == (status, reason, body)
    assert sim.faults() == []
    status, _, text = join(sim)
    assert status == 200 and isinstance(json.loads(text)["getComputer"]["id"], str)


def test_persistent_fault_matches_method_and_prefix_until_cleared(sim):
    fault_id = sim.fault("backend", "GET", "/api/v1/users/", status=500, times=None)
    assert [join(sim)[0] for _ in range(2)] == [200, 200]
    assert [backend(sim, "GET", f"/api/v1/users/uid/{n}")[0] for n in (1, 2)] == [500, 500]
    assert [r["fault"] for r in sim.records("backend")] == [None, None, fault_id, fault_id]
    sim.clear_faults(fault_id)
    assert backend(sim, "GET", "/api/v1/users/uid/1")[0] == 401


@pytest.mark.parametrize("action, error", [
    ("hang", TimeoutError),
    ("close", http.client.RemoteDisconnected),
    ("reset", ConnectionResetError),
])
def test_faults_that_give_no_answer(sim, action, error):
    sim.fault("backend", "POST", JOIN, action=action)
    with pytest.raises(error):
        join(sim, timeout=1)
    assert join(sim)[0] == 200
    assert [r["status"] for r in sim.records("backend")] == [None, 200]


def test_identity_fault_and_stopped_servers(sim):
    sim.fault("identity", "POST", "/auth/", status=500, body={"error": "unknown_error"})
    assert token(sim, "alice", "alice-pass") == (500, {"error": "unknown_error"})
    for server in ("backend", "identity"):
        sim.stop(server)
    with pytest.raises(ConnectionRefusedError):
        join(sim)
    with pytest.raises(ConnectionRefusedError):
        token(sim, "alice", "alice-pass")
    for server in ("backend", "identity"):
        sim.start(server)
    assert join(sim)[0] == 200
    assert token(sim, "alice", "alice-pass")[0] == 200


# --- websocket -------------------------------------------------------------------------------

def ws_url(sim, uuid):
    return f"https://127.0.0.1:{sim.backend_port}/wscomputer?uuid={uuid}"


def ws_connect(session, sim, uuid, **options):
    """A websocket to the simulated backend over TLS, trusting its CA."""
    return session.ws_connect(ws_url(sim, uuid), ssl=tls_context(sim.ca_file), **options)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


PUSHED = ['{"message":"UPDATE"}', "not json at all", '{"message": null}', '{"message": 5}', "[1,2]",
          '{"message":"install ' + "x" * 70000 + '"}']


def test_websocket_records_hello_and_delivers_pushed_texts(sim):
    sim.add_computer("c-1")

    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with ws_connect(session, sim, "c-1", headers={"Host": "backend.quorvex.local"},
                                          autoping=False) as ws:
                await ws.send_str(HELLO)
                link = await asyncio.to_thread(sim.wait_link)
                assert (link["target"], link["uuid"], link["host"]) == \
                    ("/wscomputer?uuid=c-1", "c-1", "backend.quorvex.local")
                assert [m["data"] for m in link["messages"]] == [HELLO]
                received = []
                for index, text in enumerate(PUSHED):
                    assert await asyncio.to_thread(sim.push, text, None, 1 + index % 3) == 1
                    received.append((await ws.receive()).data)
                assert received == PUSHED
                await asyncio.to_thread(sim.close_links, "frame", 4001)
                closing = await ws.receive()
                assert (closing.type, closing.data) == (aiohttp.WSMsgType.CLOSE, 4001)

    run(scenario())
    [link] = sim.links()
    assert not link["open"]


@pytest.mark.parametrize("uuid, refuse, status, retry_after", [
    ("c-1", {"status": 503}, 503, None),
    ("c-1", {"status": 429, "retry_after": 120}, 429, "120"),
    ("c-1", {"status": 503, "retry_after": "Sun, 13 Dec 2026 10:00:10 GMT"}, 503,
     "Sun, 13 Dec 2026 10:00:10 GMT"),
    ("unknown", None, 403, None),
])
def test_websocket_upgrade_refused(sim, uuid, refuse, status, retry_after):
    sim.add_computer("c-1")
    if refuse:
        sim.refuse_upgrades(**refuse)

    async def scenario():
        async with aiohttp.ClientSession() as session:
            with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                await ws_connect(session, sim, uuid)
            return refused.value.status, refused.value.headers.get("Retry-After")

    assert run(scenario()) == (status, retry_after)
    assert sim.links() == []


def test_silenced_link_leaves_pings_unanswered(sim):
    sim.add_computer("c-1")

    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with ws_connect(session, sim, "c-1", autoping=False) as ws:
                await asyncio.to_thread(sim.silence, True)
                await ws.ping(b"first")
                await asyncio.to_thread(lambda: sim.wait_for(lambda: sim.links()[0]["pings"]))
                await asyncio.to_thread(sim.silence, False)
                await ws.ping(b"second")
                answer = await ws.receive()
                return answer.type, answer.data

    assert run(scenario()) == (aiohttp.WSMsgType.PONG, b"second")
    assert [p["answered"] for p in sim.links()[0]["pings"]] == [False, True]


def test_stopping_the_backend_drops_open_links(sim):
    sim.add_computer("c-1")

    async def scenario():
        async with aiohttp.ClientSession() as session:
            async with ws_connect(session, sim, "c-1") as ws:
                await ws.send_str(HELLO)
                await asyncio.to_thread(sim.wait_link)
                await asyncio.to_thread(sim.stop, "backend")
                return (await ws.receive()).type

    assert run(scenario()) in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    assert not sim.links()[0]["open"]
