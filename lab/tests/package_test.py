#!/usr/bin/env python3
"""The Debian package: built by CPack, clean under lintian, its unit accepted by
systemd-analyze, installable and removable on this machine. The package is
purged again at the end, and the "corvane" group removed when this test made it.
Usage: package_test.py <build dir>"""

import glob
import grp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv[1])
FILES = [
    "/usr/bin/corvaned",
    "/lib/systemd/system/corvaned.service",
    "/usr/bin/corvane-desktop",
    "/usr/share/applications/net.corvane.desktop.desktop",
    "/usr/share/icons/hicolor/scalable/apps/net.corvane.desktop.svg",
    "/usr/share/doc/corvane/copyright",
]


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def installed(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return out.stdout.startswith("install ok installed")


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if installed("corvane"):
            raise unittest.SkipTest("a corvane package is already installed here; not touching it")
        cls.out = tempfile.mkdtemp(prefix="corvane-deb-")
        subprocess.run(["cpack", "-G", "DEB", "-B", cls.out, "--config",
                        os.path.join(BUILD, "CPackConfig.cmake")], check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
        cls.deb = glob.glob(os.path.join(cls.out, "corvane_*.deb"))[0]
        cls.had_group = group_exists("corvane")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["dpkg", "--purge", "corvane"], capture_output=True)
        if not cls.had_group and group_exists("corvane"):
            subprocess.run(["delgroup", "--quiet", "corvane"], check=False)
        shutil.rmtree(cls.out, ignore_errors=True)

    def test_lintian_finds_no_errors_or_warnings(self):
        out = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_install_verify_unit_and_purge(self):
        subprocess.run(["dpkg", "-i", self.deb], check=True, capture_output=True, timeout=120)
        for path in FILES:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(path))
        self.assertTrue(os.access("/usr/bin/corvaned", os.X_OK))
        self.assertTrue(group_exists("corvane"))
        verify = subprocess.run(["systemd-analyze", "verify", "/lib/systemd/system/corvaned.service"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        self.assertEqual(verify.stderr.strip(), "")
        # The installed daemon answers its own help: the binary and its libraries are in place.
        self.assertEqual(subprocess.run(["/usr/bin/corvaned", "-h"], capture_output=True).returncode, 0)
        subprocess.run(["dpkg", "--purge", "corvane"], check=True, capture_output=True, timeout=120)
        for path in FILES:
            with self.subTest(path=path, after="purge"):
                self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
