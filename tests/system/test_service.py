"""The local request server over real TCP: envelope, sessions, caller check, bind address."""
import json
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR
from zeb import NO_TYPE, PORT, Client, read_raw, request, wait_for

# The daemon's own request table: every type it serves, and which of them only root may send.
REQUEST_TABLE = json.loads(
    subprocess.run([str(BUILD_DIR / "tests" / "request_table_probe")], capture_output=True, text=True,
                   check=True, timeout=60).stdout)
PRIVILEGED = [entry["type"] for entry in REQUEST_TABLE if entry["rootOnly"]]
OPEN_TO_ALL = [entry["type"] for entry in REQUEST_TABLE if not entry["rootOnly"]]


def test_only_lookup_and_login_are_open_to_every_user():
    assert sorted(OPEN_TO_ALL) == ["Login", "Lookup"]
    assert {"Join", "Disjoin", "Update", "Install", "Logout", "OpenSession"} <= set(PRIVILEGED)


def reply_text(description):
    return json.dumps({"status": False, "status_description": description}, separators=(",", ":")).encode()


@pytest.mark.parametrize(
    "sent, expected",
    [
        (b"{}", reply_text(NO_TYPE)),
        (b"[1,2]", reply_text(NO_TYPE)),
        (b'"Join"', reply_text(NO_TYPE)),
        (b'{"user":"x"}', reply_text(NO_TYPE)),
        (b"{", reply_text("malformed request")),
        (b"not json at all", reply_text("malformed request")),
        (b'{"type":"Lookup"}{"type":"Lookup"}', reply_text("malformed request")),
        (b'{"type":"Lookup"} // comment', reply_text("malformed request")),
    ],
    ids=["empty-object", "array", "string", "no-type", "truncated", "text", "two-values", "comment"],
)
def test_envelope_exact_replies(daemon, sent, expected):
    with Client() as client:
        assert client.send_raw(sent) == expected
        # The session goes on after every kind of bad request.
        assert client.send_raw(b"{}") == reply_text(NO_TYPE)


@pytest.mark.parametrize("sent", [b'{"type":5}', b'{"type":null}', b'{"type":"NoSuchType"}', b'{"type":["Join"]}'])
def test_bad_type_fails_with_a_description(daemon, sent):
    reply = request(sent)
    assert reply["status"] is False
    assert isinstance(reply["status_description"], str) and reply["status_description"]


@pytest.mark.parametrize("type_", PRIVILEGED + OPEN_TO_ALL)
def test_every_request_type_is_registered(daemon, type_):
    reply = request({"type": type_})
    assert "status" in reply
    assert reply.get("status_description") not in (NO_TYPE, "malformed request", "permission denied")
    assert "map" not in reply.get("status_description", "")  # not the unknown-type failure


def test_requests_on_one_connection_are_answered_in_order(daemon):
    with Client() as client:
        replies = [client.send_raw(b) for b in (b"{}", b"{", b"{}")]
    assert replies == [reply_text(NO_TYPE), reply_text("malformed request"), reply_text(NO_TYPE)]


def test_oversized_and_split_requests_get_replies_and_the_daemon_lives(daemon):
    with Client() as client:
        big = b'{"type":"Lookup","name":"' + b"x" * 6000 + b'"}'
        client.sock.sendall(big)
        # The first 4096 bytes and the rest arrive as two receives: each is answered.
        first = json.loads(read_raw(client.sock))
        assert first == {"status": False, "status_description": "malformed request"}
        second = json.loads(read_raw(client.sock))
        assert second == {"status": False, "status_description": "malformed request"}
    with Client() as client:
        client.sock.sendall(b'{"type":')
        assert json.loads(read_raw(client.sock))["status_description"] == "malformed request"
        client.sock.sendall(b'"Lookup"}')
        assert json.loads(read_raw(client.sock))["status_description"] == "malformed request"
    assert request(b"{}") == {"status": False, "status_description": NO_TYPE}
    assert daemon.alive()


def test_peer_gone_before_the_reply_ends_only_its_session(daemon):
    for _ in range(20):
        sock = socket.create_connection(("127.0.0.1", PORT))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.sendall(b"{}")
        sock.close()  # reset: the reply's write may fail
    assert request(b"{}") == {"status": False, "status_description": NO_TYPE}
    assert daemon.alive()


def test_connect_and_close_logs_the_session_at_trace_only(daemon):
    before = len(daemon.log().splitlines())
    socket.create_connection(("127.0.0.1", PORT)).close()
    assert wait_for(lambda: "BoostService Session closed without error." in "\n".join(daemon.log().splitlines()[before:]))
    lines = daemon.log().splitlines()[before:]
    messages = [line.split(") ", 1)[1] for line in lines]
    for expected in ("start called", "read called", "accept called", "BoostService async_read_some called",
                     "BoostService Session closed without error."):
        assert expected in messages
    assert all("<trace>" in line for line in lines), lines


def test_request_without_type_logs_null_type_at_debug(daemon):
    request(b'{"user":"x"}')
    assert wait_for(lambda: "<debug> (answerRequest) BoostService Session received msg[type]: null" in daemon.log())


def test_listens_on_loopback_address_only(daemon):
    # 127.0.0.2 is a local address too: a wildcard bind would accept there.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", PORT), timeout=2)
    listeners = [line.split() for line in Path("/proc/net/tcp").read_text().splitlines()[1:]]
    assert [l[1] for l in listeners if l[3] == "0A" and l[1].endswith(f":{PORT:04X}")] == ["0100007F:2165"]


CALLER = r"""
import json, socket, sys
sock = socket.create_connection(("127.0.0.1", 8549), timeout=10)
replies = []
for type_ in sys.argv[1:]:
    sock.sendall(json.dumps({"type": type_}).encode())
    replies.append(json.loads(sock.recv(65536)))
print(json.dumps(replies))
"""


def replies_as(uid, types):
    command = [sys.executable, "-c", CALLER, *types]
    if uid != 0:
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command]
    out = subprocess.run(command, check=True, capture_output=True, text=True, timeout=30).stdout
    return dict(zip(types, json.loads(out)))


@pytest.mark.parametrize("uid", [0, 65534])
def test_caller_check(daemon, uid):
    replies = replies_as(uid, PRIVILEGED + OPEN_TO_ALL)
    for type_ in PRIVILEGED:
        denied = replies[type_] == {"status": False, "status_description": "permission denied"}
        assert denied == (uid != 0), (type_, replies[type_])
    for type_ in OPEN_TO_ALL:
        assert replies[type_].get("status_description") != "permission denied"
    if uid != 0:
        assert wait_for(lambda: '<warning> (answerRequest) refused "Join" from uid 65534' in daemon.log())


def test_client_that_closed_before_the_check_is_not_root(daemon):
    # With the daemon stopped, the connection waits in the listen queue; the client sends its
    # request and closes its sending side, so by the time the daemon looks, the client's socket
    # has left the established state (and a fully closed one would read as owned by uid 0).
    daemon.pause()
    try:
        sock = socket.create_connection(("127.0.0.1", PORT))
        sock.sendall(b'{"type":"Join"}')
        sock.shutdown(socket.SHUT_WR)
    finally:
        daemon.resume()
    assert json.loads(read_raw(sock)) == {"status": False, "status_description": "permission denied"}
    sock.close()
    # A root client that stays connected is still served.
    assert request({"type": "Join"}).get("status_description") != "permission denied"


def test_failed_accepts_are_logged_and_accepting_goes_on(daemon_factory):
    # With few descriptors allowed, accepts fail (too many open files) while clients hold them.
    daemon = daemon_factory().start(prefix=["prlimit", "--nofile=24:24"])
    held = []
    try:
        for _ in range(40):
            held.append(socket.create_connection(("127.0.0.1", PORT), timeout=2))
        assert wait_for(lambda: "<error> (onAccept) BoostService error : Too many open files" in daemon.log())
    finally:
        for sock in held:
            sock.close()
    assert wait_for(lambda: daemon.alive() and request(b"{}")["status"] is False)
