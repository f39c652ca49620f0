"""Debian packages installed into the sandbox as on a workstation (dpkg with its maintainer
scripts, over fresh layers on /etc, /usr and /var), and taken away again afterwards."""
import os
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SANDBOX_INSTALL = REPO / "tests" / "sandbox-install"
# Where scripts/install-deps leaves the login-stack packages it downloads without installing them.
DEB_CACHE = Path(os.environ.get("ZEB_DEB_CACHE", REPO / ".cache" / "debs"))
LAYERED = ("/var", "/usr", "/etc")


def build_package(build_dir, out_dir):
    """The zeb-agent .deb built from the build directory by CPack."""
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out_dir)], cwd=build_dir, check=True, capture_output=True)
    [deb] = Path(out_dir).glob("*.deb")
    return deb


def sssd_debs():
    """The login-stack packages (sssd, its modules, polkitd-pkla) to install; none when the
    machine has them already."""
    debs = sorted(DEB_CACHE.glob("*.deb"))
    if not debs and shutil.which("sssd") is None:
        raise RuntimeError(f"no sssd packages in {DEB_CACHE}: run scripts/install-deps")
    return debs


def _top_mount_options(target):
    with open("/proc/self/mounts") as mounts:
        entries = [line.split() for line in mounts if line.split()[1] == target]
    return entries[-1][3] if entries else ""


def _unmount(layers):
    # Only the layers this install put there: a failed install may have stopped half way.
    for target in LAYERED:
        if f"upperdir={layers}/" in _top_mount_options(target):
            subprocess.run(["umount", "-l", target], check=True)
    subprocess.run(["umount", "-l", str(layers)], check=False, capture_output=True)
    shutil.rmtree(layers, ignore_errors=True)


@contextmanager
def installed(*debs):
    """Installs the packages for the duration of the block; the processes that use files of
    theirs must have ended when it closes."""
    layers = Path(tempfile.mkdtemp(prefix="zeb-install-"))
    try:
        result = subprocess.run([str(SANDBOX_INSTALL), str(layers), *map(str, debs)], capture_output=True,
                                text=True)
        if result.returncode != 0:
            raise RuntimeError(f"installing {[Path(d).name for d in debs]} failed:\n{result.stderr}")
        yield
    finally:
        _unmount(layers)
