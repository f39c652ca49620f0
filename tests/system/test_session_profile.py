"""The package's pam-auth-update profile: installing the package puts the PAM module in the common
session stack of interactive logins (and nowhere else), removing it takes the module out again
before the module's file goes, and a purge leaves no trace in the stacks."""
import subprocess
from pathlib import Path

import workstation

PAM_D = Path("/etc/pam.d")
STACKS = ("common-auth", "common-account", "common-password", "common-session", "common-session-noninteractive")


def module_lines():
    """The lines naming the module, per common stack."""
    return {stack: [line.split() for line in (PAM_D / stack).read_text().splitlines() if "libzeb_pam.so" in line]
            for stack in STACKS}


def dpkg(*args):
    result = subprocess.run(["dpkg", "--log=/dev/null", *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_install_enables_the_session_profile_and_removal_takes_it_out(zeb_deb):
    # With the packages it depends on (polkitd-pkla), as the README's install line brings them.
    with workstation.installed(zeb_deb, *workstation.sssd_debs()):
        lines = module_lines()
        assert lines == {**{stack: [] for stack in STACKS}, "common-session": [["session", "optional", "libzeb_pam.so"]]}

        dpkg("-r", "zeb-agent")
        assert module_lines() == {stack: [] for stack in STACKS}
        dpkg("-P", "zeb-agent")
        assert module_lines() == {stack: [] for stack in STACKS}
        assert not Path("/usr/share/pam-configs/zeb-agent").exists()
