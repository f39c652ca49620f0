"""Peers that send what no parser should recurse into: texts nested beyond the limit or longer
than it, from the backend's look-up replies and pushed messages. The daemon stays up, takes
nothing of them and says why in its log."""
import json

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
