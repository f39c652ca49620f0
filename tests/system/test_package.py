"""The Debian package: built from the tree, installed into the sandbox (over fresh layers on
/etc, /usr and /var, so the machine is untouched), files where a workstation expects them, the
systemd unit accepted by systemd-analyze, and the installed daemon joining the simulator."""
import json
import os
import stat
import subprocess
from pathlib import Path

import pytest

import workstation
from conftest import agent_config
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
}


@pytest.fixture(scope="module")
def installed(zeb_deb):
    with workstation.installed(zeb_deb):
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
    assert "Also=zeb-agent.socket\n" in unit
    socket = Path("/usr/lib/systemd/system/zeb-agent.socket").read_text()
    assert "ListenStream=127.0.0.1:8549\n" in socket


def test_installed_daemon_joins_the_simulator(installed, daemon_factory, sim):
    daemon_factory(agent_config(sim), program="/usr/sbin/zeb-agent").start()
    assert json.loads(stored_document("JOIN_TOKENS"))["JOIN_TOKEN"]
    assert json.loads(CONFIG_PATH.read_text())["DOMAIN"] == "quorvex"
    out = subprocess.run(["/usr/bin/zebctl", "lookup", "alice"], capture_output=True, text=True)
    assert out.returncode == 0 and '"userId": "alice@quorvex"' in out.stdout
