"""zebctl's completion for bash, driven as bash drives it (COMP_WORDS, COMP_CWORD, the function
`complete` names): commands, their options, and for forget the cached users' names, which only
root asks the daemon for (here a stand-in answering the Users request)."""
import json
import subprocess
from pathlib import Path

import pytest

from conftest import ZEBCTL

SCRIPT = Path(__file__).resolve().parents[2] / "packaging" / "zebctl.bash-completion"
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
COMMANDS = ["--help", "--version", "check", "forget", "install", "join", "leave", "lookup", "send",
            "status", "update", "users"]
USERS = {"status": True, "users": [
    {"name": "alice@quorvex", "uid": 50101, "gid": 40000, "confirmed": 1765619400, "verifier": True,
     "verifier_since": 1765619400, "failures": 0, "locked_until": None},
    {"name": "bob@quorvex", "uid": None, "gid": 40000, "confirmed": None, "verifier": True,
     "verifier_since": None, "failures": 2, "locked_until": None}]}

# Drives the completion function `complete` registered for zebctl with the words given, the last
# one being completed; prints one candidate per line.
DRIVER = """
source "$1"
shift
function=$(complete -p zebctl | sed -n 's/.*-F \\([^ ]*\\) zebctl$/\\1/p')
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" zebctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\\n' "${COMPREPLY[@]}"
"""


def complete(words, prefix=()):
    result = subprocess.run([*prefix, "/bin/bash", "--norc", "--noprofile", "-c", DRIVER, "driver",
                             str(SCRIPT), str(ZEBCTL), *words],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, ""), result
    return sorted(line for line in result.stdout.splitlines() if line)


@pytest.fixture
def users(stand_in_factory):
    return stand_in_factory(lambda request: json.dumps(USERS).encode())


@pytest.mark.parametrize("words, expected", [
    ([""], COMMANDS),
    (["st"], ["status"]),
    (["--"], ["--help", "--version"]),
    (["frob"], []),
    (["status", ""], ["--json"]),
    (["users", "--j"], ["--json"]),
    (["status", "--json", ""], []),
    (["leave", ""], []),
    (["check", "--"], []),
    (["forget", ""], ["alice@quorvex", "bob@quorvex"]),
    (["forget", "b"], ["bob@quorvex"]),
    (["forget", "alice@quorvex", ""], []),
], ids=["commands", "command-prefix", "options", "unknown-command", "status-option", "users-option",
        "status-nothing-more", "leave-nothing", "check-nothing", "forget-names", "forget-prefix",
        "forget-one-name"])
def test_completion_as_root(users, words, expected):
    assert complete(words) == expected
    asked = [json.loads(request) for request in users.requests]
    assert asked == ([{"type": "Users"}] if words[0] == "forget" and len(words) == 2 else [])


def test_forget_asks_nothing_for_another_user(users):
    assert complete(["forget", ""], prefix=AS_NOBODY) == []
    assert complete(["st"], prefix=AS_NOBODY) == ["status"]
    assert users.requests == []


def test_forget_without_a_daemon_completes_nothing():
    assert complete(["forget", ""]) == []
