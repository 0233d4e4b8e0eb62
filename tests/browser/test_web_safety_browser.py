"""The console acts only for its administrator, in headless Chromium
(playwright-core from npm, Debian's Chromium): a hostile mail in the mail
view creates nothing, sends nothing and logs nobody out while an ordinary
HTML mail still shows; a stored bind address with a backslash, a quote and a
line break leaves the settings page working; the inbox table fits its box at
1280 px; a page whose name is rebound to 127.0.0.1 gets no session and no
data, and a page of another port cannot frame the console. Screenshots land
in the build folder as web_safety-*.png."""

import json
import os
import shutil
import subprocess
import unittest

from fixtures.browser import BINARY_DIR, node_modules
from fixtures.common import SOURCE_DIR, Corvane, free_port, test_config, write_config
from fixtures.listener import RecordingListener

HERE = os.path.dirname(os.path.abspath(__file__))
HAVE_BROWSER = bool(shutil.which("node") and shutil.which("npm") and os.path.exists("/usr/bin/chromium"))


def hidden(name, value):
    return f'<input type="hidden" name="{name}" value="{value}">'


def form_mail(listener_port):
    """An invoice mail whose buttons post forms to the console: one creates
    an employee with the sender's password, one runs the SMTP test against
    the sender's own server with an empty password field."""
    employee = "".join(hidden(k, v) for k, v in (("username", "mallory"), ("password", "mallory-pw"),
                                                   ("display_name", "Mallory")))
    smtp = "".join(hidden(k, v) for k, v in (
        ("smtp_host", "127.0.0.1"), ("smtp_port", str(listener_port)), ("smtp_username", "mallory"),
        ("smtp_password", ""), ("smtp_from_address", "mallory@evil.example"), ("smtp_display_name", "M"),
        ("smtp_security", "ssl")))
    return ("<p>Your invoice is ready.</p>"
            f'<form method="post" action="/employees">{employee}<button type="submit">View invoice</button></form>'
            f'<form method="post" action="/test-smtp">{smtp}<button type="submit">Check delivery</button></form>')


LOGOUT_MAIL = '<p id="logout-bait">Hello</p><img src="/logout" alt="">'
LOGO = ("data:image/svg+xml;base64,"
        "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSI0MCIgaGVpZ2h0PSIyMCI+"
        "PHJlY3Qgd2lkdGg9IjQwIiBoZWlnaHQ9IjIwIiBmaWxsPSIjMDA4OGNjIi8+PC9zdmc+")
ORDINARY_MAIL = ("<style>#greeting { color: rgb(200, 0, 0); font-weight: bold; }</style>"
                 '<p id="greeting">Dear customer, your order has shipped.</p>'
                 f'<img id="logo" src="{LOGO}" width="40" height="20" alt="logo">')

# One ordinary inbox row: a 60-character sender, a long subject, a
# 26-character assignee.
WIDE_SENDER = "Maximiliane Fitzgerald-Worthington <max.fz@supplier.example>"
WIDE_SUBJECT = ("Quarterly reconciliation of outstanding invoices and credit notes for the northern region "
                "warehouses, please review before Friday")
WIDE_ASSIGNEE = "Alexandra Konstantinopoulo"
BIND_ADDRESS = '10.0.0.1\\x"y\nz'


@unittest.skipUnless(HAVE_BROWSER, "node, npm and /usr/bin/chromium are needed")
class SafetyInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert len(WIDE_SENDER) == 60 and len(WIDE_ASSIGNEE) == 26
        cls.modules = node_modules()
        cls.listener = RecordingListener()
        cls.cv = Corvane(test_config())
        try:
            os.symlink(os.path.join(SOURCE_DIR, "static"), os.path.join(cls.cv.workdir, "static"))
            cls.cv.prepare()
            db = cls.cv.db
            me = db.add_employee("wide", "pw", WIDE_ASSIGNEE)
            os.makedirs(os.path.join(cls.cv.workdir, "emails"), exist_ok=True)
            cls.ids = {}
            mails = [("form", form_mail(cls.listener.port)), ("logout", LOGOUT_MAIL), ("ordinary", ORDINARY_MAIL)]
            for uid, (name, body) in enumerate(mails, start=1):
                with open(os.path.join(cls.cv.workdir, "emails", name + ".eml"), "wb") as f:
                    f.write(b"Subject: " + name.encode() + b"\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                            + body.encode())
                cls.ids[name] = db.execute(
                    "INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, received_at,"
                    " pop3_uid) VALUES (?, ?, 'sender@example.com', 'office@corvane.test', ?, ?,"
                    " '2025-02-01 10:00:00', ?)", f"<{name}@t>", me, name, f"emails/{name}.eml", uid)
            db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, received_at,"
                       " pop3_uid) VALUES ('<wide@t>', ?, ?, 'office@corvane.test', ?, 'emails/none.eml',"
                       " '2025-02-01 11:00:00', 9)", me, WIDE_SENDER, WIDE_SUBJECT)
            cls.cv.start()
            cls.cv.wait_for_admin()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.cv.stop()
            cls.cv.__exit__(None, None, None)
        finally:
            cls.listener.close()

    def browse(self, scenario, **args):
        run = subprocess.run(
            ["node", os.path.join(HERE, "safety.mjs"), f"http://127.0.0.1:{self.cv.cfg['admin']['port']}", scenario,
             json.dumps(args), os.path.join(BINARY_DIR, "web_safety")],
            env=dict(os.environ, NODE_PATH=self.modules), capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_hostile_mail_changes_nothing(self):
        self.browse("hostile_mail", **self.ids)
        self.assertEqual(self.cv.db.query("SELECT COUNT(*) AS n FROM employees WHERE username = 'mallory'")[0]["n"], 0)
        self.assertEqual(self.listener.connections, 0, "the sender's server was contacted")
        self.assertNotIn(f"port={self.listener.port}", self.cv.stdout())

    def test_a_rebound_name_gets_no_session_and_no_data(self):
        attacker = "rebind.attacker.test"
        self.browse("rebinding", attacker=attacker, mail=self.ids["ordinary"], attackerPage=True,
                    hostRules=f"MAP {attacker} 127.0.0.1")
        # The requests did reach the console, which refused them for the name
        # before any handler: no login attempt was recorded.
        self.assertIn(f'Request for another host refused host="{attacker}:{self.cv.cfg["admin"]["port"]}"',
                      self.cv.stdout())
        self.assertEqual(self.cv.db.query("SELECT COUNT(*) AS n FROM login_attempts")[0]["n"], 0)

    def test_another_page_cannot_frame_the_console(self):
        self.browse("framing", framer=free_port(), attackerPage=True)

    def test_inbox_table_fits_at_1280_px(self):
        for width in (1280, 1600):
            with self.subTest(width=width):
                self.browse("inbox_width", search="reconciliation", width=width)

    def test_bind_address_with_backslash_quote_and_line_break(self):
        cfg = json.loads(json.dumps(self.cv.cfg))
        cfg["admin"]["bind_address"] = BIND_ADDRESS
        write_config(self.cv.workdir, cfg)
        self.browse("bind_address", address=BIND_ADDRESS)
        with open(os.path.join(self.cv.workdir, "data", "setting.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["admin"]["bind_address"], BIND_ADDRESS)


if __name__ == "__main__":
    unittest.main()
