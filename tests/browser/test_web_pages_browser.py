"""The employee, rule, inbox and mail view pages in headless Chromium
(playwright-core from npm, Debian's Chromium)."""

import os
import shutil
import subprocess
import unittest

from fixtures.browser import BINARY_DIR, node_modules
from fixtures.common import SOURCE_DIR, Corvane, test_config

HERE = os.path.dirname(os.path.abspath(__file__))


HTML_MAIL = (b"Subject: html\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
             b"<p id=\"greeting\">Hello &lt;world&gt;</p>"
             b"<script>window.parent.pwned = 1; document.getElementById('greeting').dataset.touched = 1;</script>")


@unittest.skipUnless(shutil.which("node") and shutil.which("npm") and os.path.exists("/usr/bin/chromium"),
                     "node, npm and /usr/bin/chromium are needed")
class PagesInBrowser(unittest.TestCase):
    def test_employees_rules_inbox_and_view(self):
        modules = node_modules()
        cv = Corvane(test_config())
        try:
            os.symlink(os.path.join(SOURCE_DIR, "static"), os.path.join(cv.workdir, "static"))
            cv.prepare()
            db = cv.db
            mona = db.add_employee("mona", "pw", "Mona")
            db.add_employee("nina", "pw", "Nina")
            for i in range(21):
                db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, "
                           "received_at, pop3_uid) VALUES (?, ?, ?, 'office@corvane.test', ?, 'emails/none.eml', ?, ?)",
                           f"<m{i}@t>", mona, "Jane O'Neil <jane@example.com>", f"Invoice {i:02d}",
                           f"2025-02-01 10:{i:02d}:00", i + 1)
            os.makedirs(os.path.join(cv.workdir, "emails"), exist_ok=True)
            with open(os.path.join(cv.workdir, "emails", "html.eml"), "wb") as f:
                f.write(HTML_MAIL)
            html_id = db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, "
                                 "received_at, pop3_uid) VALUES ('<h@t>', ?, 'x@y.z', 'o@c.t', 'html', "
                                 "'emails/html.eml', '2024-01-01 00:00:00', 99)", mona)
            with cv:
                cv.wait_for_admin()
                run = subprocess.run(
                    ["node", os.path.join(HERE, "pages.mjs"), f"http://127.0.0.1:{cv.cfg['admin']['port']}",
                     str(html_id), os.path.join(BINARY_DIR, "web_pages")],
                    env=dict(os.environ, NODE_PATH=modules), capture_output=True, text=True, timeout=180)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                cv.stop()
                self.assertEqual(db.query("SELECT COUNT(*) AS n FROM employees WHERE username = 'quinn'")[0]["n"], 1)
                self.assertEqual(db.query("SELECT priority FROM assignment_rules WHERE pattern = 'chargeback'"),
                                 [{"priority": 1}])
        finally:
            cv.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
