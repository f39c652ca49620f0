"""The metrics file for the node exporter: Debian's prometheus-node-exporter serves the agent's
metrics from it with their values; a METRICS_FILE that cannot be the file is refused for the
default; no folder means no file and no word said; a folder that cannot be written is said once
per episode while the daemon goes on."""
import json
import os
import re
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import agent_config
from zeb import request, wait_for

EXPORTER = "/usr/bin/prometheus-node-exporter"
EXPORTER_ADDRESS = "127.0.0.1:9100"
DEFAULT_FOLDER = Path("/var/lib/prometheus/node-exporter")
DEFAULT_FILE = DEFAULT_FOLDER / "zeb-agent.prom"
# One update and a little more.
INTERVAL = 15
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$")


def samples(text, prefix="zeb_agent_"):
    """{name with labels: value} of the text's samples whose name starts with prefix."""
    found = {}
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if match and match.group(1).startswith(prefix):
            found[match.group(1)] = float(match.group(2))
    return found


def same(a, b):
    return a == b or (a != a and b != b)  # NaN is NaN


@pytest.fixture
def exporter(tmp_path):
    """Starts the node exporter with its textfile collector alone, on the folder given."""
    started = []

    def start(folder):
        log = open(tmp_path / "exporter.log", "wb")
        process = subprocess.Popen(
            [EXPORTER, "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={folder}", f"--web.listen-address={EXPORTER_ADDRESS}"],
            stdout=log, stderr=subprocess.STDOUT)
        started.append(process)
        assert wait_for(lambda: scrape() is not None, timeout=30), (tmp_path / "exporter.log").read_text()
        return process

    yield start
    for process in started:
        process.kill()
        process.wait()


def scrape():
    try:
        with urllib.request.urlopen(f"http://{EXPORTER_ADDRESS}/metrics", timeout=5) as reply:
            return reply.read().decode()
    except OSError:
        return None


@pytest.fixture
def default_folder():
    """The node exporter's own folder, on the sandbox's tmpfs over /var/lib/prometheus."""
    if not os.path.ismount("/var/lib/prometheus"):
        pytest.skip("no /var/lib/prometheus of the sandbox's own (prometheus-node-exporter not installed)")
    DEFAULT_FOLDER.mkdir(exist_ok=True)
    yield DEFAULT_FOLDER
    DEFAULT_FILE.unlink(missing_ok=True)


def test_the_node_exporter_serves_the_agents_metrics(daemon_factory, sim, exporter, tmp_path):
    folder = tmp_path / "textfile"
    folder.mkdir()
    metrics = folder / "zeb-agent.prom"
    daemon_factory(agent_config(sim, METRICS_FILE=str(metrics))).start()
    sim.wait_link(messages=1)
    for _ in range(5):
        assert request({"type": "Lookup", "name": "quorvex"})["status"]["gid"] == 40000
    assert oct(metrics.stat().st_mode & 0o777) == "0o644"
    # The next update carries the look-ups.
    assert wait_for(lambda: samples(metrics.read_text()).get('zeb_agent_lookups_total{source="memory"}') == 5,
                    timeout=INTERVAL + 5)
    written = samples(metrics.read_text())
    assert written["zeb_agent_joined"] == 1 and written["zeb_agent_link_up"] == 1
    assert written['zeb_agent_lookup_latency_seconds_count'] == 5
    exporter(folder)
    served = scrape()
    assert samples(served, "node_textfile_scrape_error") == {"node_textfile_scrape_error": 0}
    version = Path(__file__).resolve().parents[2].joinpath("CMakeLists.txt").read_text()
    version = re.search(r"project\(zeb-agent VERSION (\S+)", version).group(1)
    assert samples(served).get(f'zeb_agent_info{{version="{version}"}}') == 1
    # Every sample of the file, as the file had it when it was read.
    now = samples(metrics.read_text())
    assert set(samples(served)) == set(now)
    assert [name for name, value in samples(served).items() if not same(value, now[name])] == []
    assert f'node_textfile_mtime_seconds{{file="{metrics}"}}' in served or \
        'node_textfile_mtime_seconds{file="zeb-agent.prom"}' in served


WARNING = "<warning> (configuredPath) configuration key METRICS_FILE "


def symlinked_folder(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "elsewhere")
    return str(tmp_path / "link" / "zeb-agent.prom")


@pytest.mark.parametrize("value, reason", [
    (15, "has the wrong type"),
    ("zeb-agent.prom", "is not an absolute path"),
    ("/proc/zeb-agent.prom", "is under /proc or /sys"),
    ("/sys/zeb-agent.prom", "is under /proc or /sys"),
    (symlinked_folder, "its folder leads to "),
], ids=["number", "relative", "proc", "sys", "symlinked-folder"])
def test_a_metrics_file_that_cannot_be_is_refused_for_the_default(daemon_factory, sim, default_folder, tmp_path,
                                                                 value, reason):
    value = value(tmp_path) if callable(value) else value
    daemon = daemon_factory(agent_config(sim, METRICS_FILE=value)).start()
    assert wait_for(DEFAULT_FILE.exists)
    lines = [line for line in daemon.log().splitlines() if "configuration key METRICS_FILE" in line]
    assert len(lines) == 1 and WARNING + reason in lines[0], lines
    assert lines[0].endswith(", using the default")
    assert not (tmp_path / "elsewhere" / "zeb-agent.prom").exists()


def test_without_the_folder_nothing_is_written_or_said(daemon_factory, sim, tmp_path):
    metrics = tmp_path / "not-there" / "zeb-agent.prom"
    daemon = daemon_factory(agent_config(sim, METRICS_FILE=str(metrics))).start()
    sim.wait_link(messages=1)
    assert request({"type": "Lookup", "name": "quorvex"})["status"]["gid"] == 40000
    time.sleep(1)
    assert not metrics.parent.exists()
    assert [line for line in daemon.log().splitlines()
            if "metrics file" in line or "configuration key METRICS_FILE" in line] == []


def test_off_writes_nothing(daemon_factory, sim, default_folder):
    daemon = daemon_factory(agent_config(sim, METRICS_FILE="")).start()
    sim.wait_link(messages=1)
    time.sleep(1)
    assert not DEFAULT_FILE.exists()
    assert "configuration key METRICS_FILE" not in daemon.log()


def test_a_folder_that_cannot_be_written_is_said_once_per_episode(daemon_factory, sim, tmp_path):
    folder = tmp_path / "textfile"
    folder.mkdir()
    metrics = folder / "zeb-agent.prom"
    subprocess.run(["mount", "--bind", str(folder), str(folder)], check=True)
    subprocess.run(["mount", "-o", "remount,ro,bind", str(folder)], check=True)
    try:
        daemon = daemon_factory(agent_config(sim, METRICS_FILE=str(metrics))).start()
        warned = f"<warning> (tick) the metrics file is not written: cannot write {metrics}: Read-only file system"
        assert wait_for(lambda: warned in daemon.log())
        # The next update fails too, unsaid; the daemon answers all along.
        time.sleep(INTERVAL + 2)
        assert request({"type": "Lookup", "name": "quorvex"})["status"]["gid"] == 40000
        assert daemon.log().count("the metrics file is not written") == 1
        subprocess.run(["mount", "-o", "remount,rw,bind", str(folder)], check=True)
        assert wait_for(metrics.exists, timeout=INTERVAL + 5)
        assert wait_for(lambda: f"<info> (tick) the metrics file {metrics} is written again" in daemon.log())
        assert daemon.log().count("the metrics file is not written") == 1
        assert os.listdir(folder) == ["zeb-agent.prom"]
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)
