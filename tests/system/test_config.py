"""The configuration file: defaults, unusable files, partial files, logging settings, modes."""
import json
import os
import re
import sqlite3
import stat

import pytest

from conftest import agent_config
from zeb import AGENT_DIR, CONFIG_PATH, LOG_PATH, request

STORE_PATH = AGENT_DIR / "zeb-agent.db"
DEFAULT_KEYS = [
    "AUTO_JOIN", "AUTO_JOIN_DOMAIN", "AUTO_JOIN_PASSWORD", "AUTO_JOIN_USERNAME", "BACKEND_SERVER_IP",
    "BACKEND_SERVER_PORT", "BACKEND_TLS", "ENABLE_OFFLINE", "KEYCLOAK_CLIENT_ID", "KEYCLOAK_SERVER_IP",
    "KEYCLOAK_SERVER_PORT", "LOGGING_FILE", "LOGGING_LEVEL", "LOGGING_STDOUT", "USER_CACHE_SECONDS",
]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("content", [None, "{}"], ids=["missing", "empty-object"])
def test_missing_or_empty_configuration_gets_the_defaults(daemon_factory, content):
    daemon_factory(config=content).start()
    text = CONFIG_PATH.read_text()
    config = json.loads(text)
    assert sorted(config) == DEFAULT_KEYS
    assert "DOMAIN" not in config
    assert config["AUTO_JOIN_USERNAME"] == "join_admin"
    assert config["AUTO_JOIN_PASSWORD"] == "plumbo8806%"
    # Both servers over TLS, on the HTTPS port.
    assert config["BACKEND_TLS"] is True
    assert config["BACKEND_SERVER_PORT"] == "443" and config["KEYCLOAK_SERVER_PORT"] == "443"
    # Cached user records are refreshed from the backend after an hour and a half.
    assert config["USER_CACHE_SECONDS"] == 5400
    # Two-space indentation, sorted keys, no newline after the closing brace.
    assert text == json.dumps(config, indent=2, sort_keys=True, ensure_ascii=False)
    assert mode(CONFIG_PATH) == 0o600


# A file cut short or emptied (a full disk, a crash of an editor) is no machine never set up:
# joining with the built-in defaults would be wrong, so the daemon names the file and stops.
@pytest.mark.parametrize("content, reason", [
    ("", "it is not JSON"), ("   \n\t", "it is not JSON"), ("not json", "it is not JSON"),
    ('{"AUTO_JOIN": tr', "it is not JSON"), ("[1,2]", "it is not a JSON object"),
], ids=["empty", "whitespace", "text", "truncated", "array"])
def test_unusable_configuration_stops_the_daemon_naming_the_file(daemon_factory, sim, content, reason):
    sim.clear()
    daemon = daemon_factory(config=content).start(wait=False)
    assert daemon.process.wait(timeout=30) == 1
    assert daemon.stderr() == f"zeb-agent: cannot use the configuration {CONFIG_PATH}: {reason}\n"
    assert CONFIG_PATH.read_text() == content
    assert sim.records() == []


def test_partial_file_is_used_unchanged(daemon_factory):
    partial = json.dumps({"LOGGING_FILE": True, "LOGGING_STDOUT": False, "LOGGING_LEVEL": "debug", "OTHER": 1})
    daemon = daemon_factory(config=partial).start()
    assert json.loads(CONFIG_PATH.read_text()) == json.loads(partial)
    assert "<trace>" not in daemon.log()
    assert "<info> (start) zeb-agent started" in daemon.log()
    assert daemon.stdout() == ""


def test_warning_level_on_standard_output_only(daemon_factory):
    config = {"LOGGING_FILE": False, "LOGGING_STDOUT": True, "LOGGING_LEVEL": "warning"}
    daemon = daemon_factory(config=json.dumps(config)).start()
    assert request(b"{}")["status"] is False
    assert not LOG_PATH.exists()
    daemon.stop()
    out = daemon.stdout()
    assert "zeb-agent started" not in out
    assert all("<warning>" in l or "<error>" in l or "<fatal>" in l for l in out.splitlines())


@pytest.mark.parametrize(
    "config, warning",
    [
        ({"LOGGING_FILE": True, "LOGGING_STDOUT": False}, "configuration key LOGGING_LEVEL is missing, using the default"),
        ({"LOGGING_FILE": "yes", "LOGGING_STDOUT": False, "LOGGING_LEVEL": "trace"},
         "configuration key LOGGING_FILE has the wrong type, using the default"),
        ({"LOGGING_FILE": True, "LOGGING_STDOUT": False, "LOGGING_LEVEL": 3},
         "configuration key LOGGING_LEVEL has the wrong type, using the default"),
    ],
    ids=["missing-level", "file-not-boolean", "level-not-string"],
)
def test_bad_logging_key_falls_back_to_its_default_with_a_warning(daemon_factory, config, warning):
    daemon_factory(config=json.dumps(config)).start()
    log = LOG_PATH.read_text()
    assert f"<warning> (setUpLogging) {warning}" in log
    assert "<trace> (start) start called" in log  # default level trace, default file sink on


def test_configuration_dump_masks_passwords(daemon_factory):
    config = {"LOGGING_FILE": True, "LOGGING_STDOUT": True, "LOGGING_LEVEL": "trace",
              "AUTO_JOIN_PASSWORD": "s3cret-join", "SOME_PASSWORD_KEY": "s3cret-other"}
    daemon = daemon_factory(config=json.dumps(config)).start()
    for text in (daemon.log(), daemon.stdout()):
        assert '"AUTO_JOIN_PASSWORD": "<redacted>"' in text
        assert "s3cret" not in text


def test_existing_files_are_tightened_at_start(daemon_factory):
    AGENT_DIR.chmod(0o777)
    CONFIG_PATH.write_text("{}")
    CONFIG_PATH.chmod(0o644)
    LOG_PATH.parent.mkdir()
    LOG_PATH.write_text("old line\n")
    LOG_PATH.chmod(0o666)
    daemon_factory().start()
    assert mode(AGENT_DIR) == 0o755
    assert mode(CONFIG_PATH) == 0o600
    assert mode(LOG_PATH) == 0o640
    # Appended to, not truncated.
    assert LOG_PATH.read_text().startswith("old line\n")


def test_new_files_get_private_modes(daemon):
    assert mode(CONFIG_PATH) == 0o600
    assert mode(LOG_PATH) == 0o640


def damaged_store(path):
    """A store of many pages cut short, as a full disk or a copy broken off leaves it."""
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE JsonEntry(Name TEXT PRIMARY KEY, JsonDocument TEXT)")
        db.executemany("INSERT INTO JsonEntry VALUES(?, ?)", [(f"DOC{i}", "x" * 3000) for i in range(50)])
    db.close()
    os.truncate(path, os.path.getsize(path) // 2)


# A damaged store would read as an empty one: a machine never joined, which joins again.
@pytest.mark.parametrize("make, reason", [
    (lambda path: path.write_bytes(b"not a database, but text of some length " * 40), "file is not a database"),
    (damaged_store, "database disk image is malformed"),
], ids=["not-a-database", "cut-short"])
def test_damaged_store_stops_the_daemon_naming_the_file(daemon_factory, sim, make, reason):
    make(STORE_PATH)
    sim.clear()
    daemon = daemon_factory(config=agent_config(sim)).start(wait=False)
    assert daemon.process.wait(timeout=30) == 1
    assert daemon.stderr() == f"zeb-agent: cannot use the store {STORE_PATH}: {reason}\n"
    assert sim.records() == []


# syslog's priority of each severity, as the journal files a line that begins "<N>".
PRIORITIES = {"trace": 7, "debug": 7, "info": 6, "warning": 4, "error": 3, "fatal": 2}


@pytest.mark.parametrize("stream, prefixed", [("stdout", True), ("another", False), (None, False)],
                         ids=["journal", "another-stream", "no-journal"])
def test_lines_to_the_journal_carry_their_priority(daemon_factory, tmp_path, stream, prefixed):
    """Standard output is the journal when JOURNAL_STREAM names its device and inode; then every
    line (those inside a record of several lines too) begins with its priority, and the log file
    is as it always is."""
    config = {"LOGGING_FILE": True, "LOGGING_STDOUT": True, "LOGGING_LEVEL": "trace"}
    daemon = daemon_factory(config=json.dumps(config))
    daemon.stdout_path.touch()
    named = {"stdout": daemon.stdout_path, "another": tmp_path}.get(stream)
    env = {"JOURNAL_STREAM": f"{os.stat(named).st_dev}:{os.stat(named).st_ino}"} if named else {}
    daemon.start(env_extra=env)
    assert request({"type": "Lookup", "name": "someone"})["status"] is False
    daemon.stop()
    record = re.compile(r"^(<(\d)>)?\d{4}-\d\d-\d\d_[\d:.]+: <(\w+)> ")
    out = daemon.stdout().splitlines()
    severities = set()
    for line in out:
        assert line.startswith("<") == prefixed, line
        match = record.match(line)
        if match:
            severities.add(match.group(3))
            if prefixed:
                assert int(match.group(2)) == PRIORITIES[match.group(3)], line
        else:
            # A line inside a record, such as the configuration dump at start.
            assert not prefixed or line.startswith("<7>"), line
    assert {"trace", "info", "error"} <= severities
    assert all(not line.startswith("<") for line in daemon.log().splitlines())
