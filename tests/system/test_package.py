"""The Debian package: built from the tree, installed into the sandbox (over fresh layers on
/etc, /usr and /var, so the machine is untouched), files where a workstation expects them, the
systemd unit accepted by systemd-analyze, lintian's verdict, the manual pages, the configuration
left to edit, and the installed daemon joining the simulator."""
import json
import os
import re
import stat
import subprocess
from pathlib import Path

import pytest

import workstation
from conftest import agent_config
from test_config import DEFAULT_KEYS
from zeb import CONFIG_PATH, stored_document

MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                           text=True).stdout.strip() or "x86_64-linux-gnu"
EXPECTED = {
    "/usr/sbin/zeb-agent": 0o755,
    "/usr/bin/zebctl": 0o755,
    f"/usr/lib/{MULTIARCH}/libzeb-client.so.0.1.0": 0o644,
    f"/usr/lib/{MULTIARCH}/libnss_zeb.so.2": 0o644,
    f"/usr/lib/{MULTIARCH}/security/libzeb_pam.so": 0o644,
    "/usr/lib/systemd/system/zeb-agent.service": 0o644,
    "/usr/lib/systemd/system/zeb-agent.socket": 0o644,
    "/etc/pam.d/zeb_pam": 0o644,
    "/usr/share/man/man8/zeb-agent.8.gz": 0o644,
    "/usr/share/man/man8/zebctl.8.gz": 0o644,
    "/usr/share/doc/zeb-agent/changelog.gz": 0o644,
    "/usr/share/doc/zeb-agent/copyright": 0o644,
    "/usr/share/bash-completion/completions/zebctl": 0o644,
}
# Settings the daemon reads that its default configuration leaves out.
OPTIONAL_KEYS = ["DOMAIN", "HTTP_TIMEOUT_SECONDS", "BACKEND_CA_FILE", "KEYCLOAK_CA_FILE",
                 "OFFLINE_FAILED_LOGIN_ATTEMPTS", "OFFLINE_FAILED_LOGIN_DELAY_MINUTES",
                 "OFFLINE_CREDENTIALS_EXPIRATION_DAYS", "METRICS_FILE"]
# The highest exposure `systemd-analyze security` may give the service unit, in tenths (it is
# 5.7 with the unit's confinement, 9.6 without).
MAX_EXPOSURE = 60


@pytest.fixture(scope="module")
def installed(zeb_deb):
    # With what the README's install line brings besides the package: the package's
    # dependencies must be met by Debian's own packages.
    with workstation.installed(zeb_deb, *workstation.sssd_debs()):
        yield zeb_deb


def test_files_land_where_a_workstation_expects_them(installed):
    for path, mode in EXPECTED.items():
        assert stat.S_IMODE(os.stat(path).st_mode) == mode, path
    assert os.readlink(f"/usr/lib/{MULTIARCH}/libzeb-client.so.0") == "libzeb-client.so.0.1.0"
    assert stat.S_IMODE(os.stat("/etc/zeb-agent").st_mode) == 0o755
    soname = subprocess.run(["objdump", "-p", f"/usr/lib/{MULTIARCH}/libnss_zeb.so.2"],
                            capture_output=True, text=True).stdout
    assert "SONAME               libnss_zeb.so.2" in soname
    control = subprocess.run(["dpkg-deb", "-f", str(installed)], capture_output=True, text=True).stdout
    assert "libboost-log1.74.0" in control and "libpam0g" in control and "libsqlite3-0" in control
    # What makes the polkit file a join writes count on a stock Debian 12.
    depends = re.search(r"^Depends: (.*)$", control, re.M).group(1)
    assert "polkitd-pkla" in [d.strip().split(" ")[0] for d in depends.split(",")]
    conffiles = subprocess.run(["dpkg-query", "--showformat=${Conffiles}", "-W", "zeb-agent"],
                               capture_output=True, text=True).stdout
    assert "/etc/pam.d/zeb_pam" in conffiles


def test_units_pass_systemd_analyze(installed):
    for unit in ("zeb-agent.service", "zeb-agent.socket"):
        result = subprocess.run(["systemd-analyze", "verify", f"/usr/lib/systemd/system/{unit}"],
                                capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
    unit = Path("/usr/lib/systemd/system/zeb-agent.service").read_text()
    assert "ExecStart=/usr/sbin/zeb-agent\n" in unit and "Restart=on-failure\n" in unit
    assert "Type=notify\n" in unit and "NotifyAccess=main\n" in unit and "WatchdogSec=30\n" in unit
    assert "Also=zeb-agent.socket\n" in unit
    socket = Path("/usr/lib/systemd/system/zeb-agent.socket").read_text()
    assert "ListenStream=127.0.0.1:8549\n" in socket
    assert "ListenStream=/run/zeb-agent/socket\n" in socket and "SocketMode=0666\n" in socket
    # The socket's folder outlives the service: a runtime directory of the service would be
    # removed, socket and all, when the service stops for a restart.
    assert "RuntimeDirectory" not in unit
    security = subprocess.run(["systemd-analyze", "security", "--offline=true", f"--threshold={MAX_EXPOSURE}",
                               "/usr/lib/systemd/system/zeb-agent.service"], capture_output=True, text=True)
    assert security.returncode == 0, security.stdout.splitlines()[-1:]


def test_lintian_finds_nothing_to_fix(installed):
    # The tags the package does not follow are overridden, each with its reason, in the package.
    result = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", str(installed)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def rendered(page):
    """The manual page as man shows it, and what groff warned about while rendering it."""
    result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                            capture_output=True, text=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
    assert result.returncode == 0, result.stderr
    text = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                          env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "200", "MAN_KEEP_FORMATTING": ""})
    return re.sub(r".\x08", "", text.stdout), result.stderr


def test_manual_pages_cover_the_commands_and_the_settings(installed):
    zebctl, warnings = rendered("/usr/share/man/man8/zebctl.8.gz")
    assert warnings == ""
    usage = subprocess.run(["/usr/bin/zebctl", "--help"], capture_output=True, text=True).stdout
    commands = [line.split()[0] for line in usage.split("commands:\n", 1)[1].splitlines()
                if re.match(r"  \S", line)]
    assert "join" in commands and "--help" in commands
    synopsis = zebctl.split("SYNOPSIS", 1)[1].split("DESCRIPTION", 1)[0]
    assert [c for c in commands if f"zebctl {c}" not in synopsis] == []

    agent, warnings = rendered("/usr/share/man/man8/zeb-agent.8.gz")
    assert warnings == ""
    assert [key for key in DEFAULT_KEYS + OPTIONAL_KEYS if f'"{key}"' not in agent] == []


def test_configuration_is_left_to_edit_and_kept_on_reinstall(installed):
    # The defaults the daemon itself writes, as it writes them, before it ever ran.
    text = CONFIG_PATH.read_text()
    config = json.loads(text)
    assert sorted(config) == DEFAULT_KEYS
    assert text == json.dumps(config, indent=2, sort_keys=True, ensure_ascii=False)
    assert stat.S_IMODE(os.stat(CONFIG_PATH).st_mode) == 0o600
    edited = dict(config, AUTO_JOIN=False)
    CONFIG_PATH.write_text(json.dumps(edited))
    result = subprocess.run(["dpkg", "--log=/dev/null", "-i", str(installed)], capture_output=True, text=True,
                            env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert json.loads(CONFIG_PATH.read_text()) == edited


def test_installed_daemon_joins_the_simulator(installed, daemon_factory, sim):
    daemon_factory(agent_config(sim), program="/usr/sbin/zeb-agent").start()
    assert json.loads(stored_document("JOIN_TOKENS"))["JOIN_TOKEN"]
    assert json.loads(CONFIG_PATH.read_text())["DOMAIN"] == "quorvex"
    out = subprocess.run(["/usr/bin/zebctl", "lookup", "alice"], capture_output=True, text=True)
    assert out.returncode == 0 and '"userId": "alice@quorvex"' in out.stdout
    # polkit (through polkitd-pkla, which the package brings) takes the domain's group as its
    # administrators.
    admins = subprocess.run(["/usr/sbin/pkla-admin-identities"], capture_output=True, text=True)
    assert "unix-group:quorvex" in admins.stdout.split(), admins
