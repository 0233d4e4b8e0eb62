"""The settings page in headless Chromium (playwright-core from npm, Debian's
Chromium): port hints, both connection tests against real servers, a save."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from fixtures.browser import BINARY_DIR, node_modules
from fixtures.common import SOURCE_DIR, Corvane, test_config
from fixtures.dovecot import Dovecot
from fixtures.smtp_upstream import SmtpUpstream
from fixtures.tls import TestCA

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "office@corvane.test"


@unittest.skipUnless(shutil.which("node") and shutil.which("npm") and os.path.exists("/usr/bin/chromium"),
                     "node, npm and /usr/bin/chromium are needed")
class SettingsPageInBrowser(unittest.TestCase):
    def test_hints_connection_tests_and_save(self):
        modules = node_modules()
        folder = tempfile.mkdtemp(prefix="corvane-settings-browser-")
        try:
            ca = TestCA(os.path.join(folder, "ca"))
            with Dovecot(ca, users={USER: "imap-pw"}) as dovecot, \
                    SmtpUpstream(ca, username=USER, password="smtp-pw") as smtp:
                cfg = test_config(smtp={"port": 587, "username": USER, "password": "smtp-pw", "from_address": USER},
                                  imap={"port": 993, "use_tls": True, "username": USER, "password": "imap-pw"})
                cv = Corvane(cfg, env={"SSL_CERT_FILE": ca.ca_cert})
                # The pages load their styles and scripts from ./static.
                os.symlink(os.path.join(SOURCE_DIR, "static"), os.path.join(cv.workdir, "static"))
                with cv:
                    cv.wait_for_admin()
                    shot = os.path.join(BINARY_DIR, "web_settings_browser.png")
                    run = subprocess.run(
                        ["node", os.path.join(HERE, "settings_page.mjs"), f"http://127.0.0.1:{cfg['admin']['port']}",
                         str(smtp.port), str(dovecot.imaps_port), shot],
                        env=dict(os.environ, NODE_PATH=modules), capture_output=True, text=True, timeout=180)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertEqual(len(smtp.received()), 1)
                    with open(os.path.join(cv.workdir, "data", "setting.json"), encoding="utf-8") as f:
                        stored = json.load(f)
                    self.assertEqual(stored["app"]["name"], "Saved From The Browser")
                    self.assertEqual(stored["system"]["timezone"], "Asia/Tokyo")
                    self.assertTrue(stored["system"]["hide_external_addresses"])
                    self.assertFalse(stored["system"]["enable_ssl"])
                    self.assertEqual(stored["imap"]["poll_interval"], 900)
                    self.assertEqual(stored["smtp"]["port"], smtp.port)
                    self.assertEqual(stored["smtp"]["password"], "smtp-pw")
                    self.assertEqual(stored["imap"]["password"], "imap-pw")
                    cv.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
