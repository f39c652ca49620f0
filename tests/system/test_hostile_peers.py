"""Peers that send what no parser should recurse into: texts nested beyond the limit or longer
than it, from the backend's look-up replies and pushed messages. The daemon stays up, takes
nothing of them and says why in its log."""
import json
from pathlib import Path

import pytest

from zeb import request, stored_document, wait_for

DEEP = "[" * 100000 + "]" * 100000


@pytest.mark.sanitized
@pytest.mark.parametrize("text", [DEEP, '{"message":' + "[" * 65 + "]" * 65 + "}"],
                         ids=["deep", "deep-message"])
def test_deep_push_is_refused_and_the_link_stays(linked, sim, text):
    assert sim.push(text) == 1
    assert wait_for(lambda: "pushed message is not JSON" in linked.log())
    assert linked.alive()
    assert sim.links()[-1]["open"]


# The size limit is the unit tests' (the simulator's control interface takes no body that large).
@pytest.mark.sanitized
def test_deep_look_up_reply_is_not_cached(linked, sim):
    sim.fault("backend", "GET", "/api/v1/users/userId/", body=DEEP, status=200,
              content_type="application/json")
    request({"type": "Lookup", "name": "zed"})
    assert wait_for(lambda: "the backend's reply is nested too deep" in linked.log())
    assert linked.alive()
    assert "zed" not in (stored_document("CACHE") or "")


@pytest.fixture
def local_account():
    """A local account holding uid 50300, inside the domain's range."""
    passwd = Path("/etc/passwd")
    original = passwd.read_text()
    passwd.write_text(original + "localuser:x:50300:50300::/home/localuser:/bin/sh\n")
    yield 50300
    passwd.write_text(original)


def record(user_id="zed@quorvex", uid=50301, **extra):
    return dict({"userId": user_id, "uid": {"id": uid}}, **extra)


@pytest.mark.parametrize("body, reason", [
    (record(uid=0), "uid 0 is out of the domain's range"),
    (record(uid=1), "uid 1 is out of the domain's range"),
    (record(uid=1000), "uid 1000 is out of the domain's range"),
    (record(uid=50300), "uid 50300 belongs to a local account"),
    (record(uid=70000), "uid 70000 is out of the domain's range"),
    ('{"userId":"zed@quorvex","uid":{"id":1e30}}', "no integer uid"),
    (record(uid="50301"), "no integer uid"),
    (record(uid=50301.5), "no integer uid"),
    ({"userId": "zed@quorvex", "uid": 50301}, "no integer uid"),
    (record(user_id="alice@quorvex"), "it is the record of alice@quorvex"),
    (record(user_id=["zed@quorvex"]), "no user id"),
    ([record()], "not an object"),
], ids=["root", "daemon", "first-user", "local-account", "above-range", "1e30", "uid-text", "fraction",
        "uid-not-object", "another-user", "name-not-text", "array"])
def test_hostile_look_up_records_are_not_found_and_not_cached(linked, sim, local_account, body, reason):
    sim.fault("backend", "GET", "/api/v1/users/userId/", status=200,
              body=body if isinstance(body, str) else json.dumps(body), content_type="application/json")
    assert request({"type": "Lookup", "name": "zed"}) == {"status": False, "status_description": "Not Found"}
    assert wait_for(lambda: f"the backend's record for zed@quorvex is not used: {reason}" in linked.log())
    assert "zed" not in (stored_document("CACHE") or "")
    assert linked.alive()


def test_a_record_for_another_uid_is_not_found(linked, sim):
    sim.fault("backend", "GET", "/api/v1/users/uid/", status=200, body=json.dumps(record(uid=50302)),
              content_type="application/json")
    assert request({"type": "Lookup", "uid": "50301"})["status"] is False
    assert wait_for(lambda: "is not used: it is the record of uid 50302" in linked.log())
    assert "zed" not in (stored_document("CACHE") or "")
