"""The admin console's frame, login with lock-out, dashboard, browser-side date
formatting and escaping in headless Chromium (playwright-core from npm,
Debian's Chromium). Screenshots land in the build folder as web_console-*.png."""

import datetime
import html
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from fixtures.browser import BINARY_DIR, node_modules
from fixtures.common import SOURCE_DIR, Corvane, test_config
from fixtures.dovecot import Dovecot
from fixtures.tls import TestCA

HERE = os.path.dirname(os.path.abspath(__file__))
HAVE_BROWSER = bool(shutil.which("node") and shutil.which("npm") and os.path.exists("/usr/bin/chromium"))

# Values that would be markup or script if a page inserted them unescaped.
EVIL_NAME = "Eve <img src=x onerror=\"window.__xss=1;alert(1)\"> O'Brien"
EVIL_USERNAME = "eve'<b>x</b>"
EVIL_SUBJECT = "<script>window.__xss=2;alert(2)</script> Q&A's \"deal\" <i>now</i>"
EVIL_FROM = "\"O'Neil <i>\" <oneil@example.com>"
EVIL_PATTERN = "<i>refund</i>'s"
EVIL_VERSION = "2.0 <img src=x onerror=\"window.__xss=3;alert(3)\"> 'beta'"


def escaped(text):
    """The console's escape: & < > " ' as &amp; &lt; &gt; &quot; &#x27;."""
    return html.escape(text, quote=True)


def add_mail(db, table, employee, subject, stamp, uid, from_addr="jane@example.com", is_read=0, is_deleted=0,
             file_path="emails/none.eml"):
    stamp_column = "received_at" if table == "inbox" else "sent_at"
    read = ", is_read" if table == "inbox" else ""
    values = ", ?" if table == "inbox" else ""
    args = [f"<m{uid}@corvane.test>", employee, from_addr, subject, file_path, stamp, is_deleted, uid]
    if table == "inbox":
        args.append(is_read)
    return db.execute(f"INSERT INTO {table} (message_id, employee_id, from_addr, to_addr, subject, file_path, "
                      f"{stamp_column}, is_deleted, pop3_uid{read}) VALUES (?, ?, ?, 'office@corvane.test', ?, ?, ?, ?, ?{values})",
                      *args)


def start_console(cfg, seed, env=None, before_start=None):
    """A prepared Corvane whose database `seed(cv)` filled, started; the pages
    load their styles and scripts from ./static."""
    cv = Corvane(cfg, env=env)
    try:
        os.symlink(os.path.join(SOURCE_DIR, "static"), os.path.join(cv.workdir, "static"))
        cv.prepare()
        seed(cv)
        if before_start:
            before_start()
        cv.start()
        cv.wait_for_admin()
        return cv
    except BaseException:
        cv.__exit__(None, None, None)
        raise


def run_scenario(test, cv, scenario, expected=None, shots="web_console"):
    run = subprocess.run(
        ["node", os.path.join(HERE, "console.mjs"), f"http://127.0.0.1:{cv.cfg['admin']['port']}", scenario,
         os.path.join(BINARY_DIR, shots), json.dumps(expected or {})],
        env=dict(os.environ, NODE_PATH=test.modules), capture_output=True, text=True, timeout=90)
    test.assertEqual(run.returncode, 0, run.stdout + run.stderr)


@unittest.skipUnless(HAVE_BROWSER, "node, npm and /usr/bin/chromium are needed")
class ConsoleInBrowser(unittest.TestCase):
    """One console with a few employees, mails and a rule, some of them holding markup."""

    @classmethod
    def setUpClass(cls):
        cls.modules = node_modules()
        cls.cv = start_console(test_config(), cls.seed)

    @classmethod
    def tearDownClass(cls):
        cls.cv.stop()
        cls.cv.__exit__(None, None, None)

    @classmethod
    def seed(cls, cv):
        db = cv.db
        mona = db.add_employee("mona", "pw", "Mona")
        nina = db.add_employee("nina", "pw", "Nina")
        db.add_employee("olga", "pw", "Olga", is_active=0)
        eve = db.add_employee(EVIL_USERNAME, "pw", EVIL_NAME)
        add_mail(db, "inbox", mona, "Invoice March", "2025-03-05 07:08:09.123", 1)
        add_mail(db, "inbox", mona, "Paid", "2025-03-04 10:00:00", 2, is_read=1)
        add_mail(db, "inbox", nina, "Old", "2025-02-01 09:00:00", 3, is_read=1)
        add_mail(db, "inbox", nina, "Gone", "2025-01-01 00:00:00", 4, is_deleted=1)  # unread, deleted: counted
        os.makedirs(os.path.join(cv.workdir, "emails"), exist_ok=True)
        with open(os.path.join(cv.workdir, "emails", "evil.eml"), "wb") as f:
            f.write(b"From: oneil@example.com\r\nSubject: hello\r\n\r\nHello <b>there</b>\r\n")
        cls.evil_mail = add_mail(db, "inbox", eve, EVIL_SUBJECT, "2025-12-31 20:00:00", 5, from_addr=EVIL_FROM,
                                 file_path="emails/evil.eml")
        add_mail(db, "outbox", mona, "Reply", "2025-03-06 08:00:00", 6)
        add_mail(db, "outbox", nina, "Withdrawn", "2025-03-07 08:00:00", 7, is_deleted=1)
        db.execute("INSERT INTO assignment_rules (rule_type, pattern, employee_id, priority) VALUES ('subject', ?, ?, 2)",
                   EVIL_PATTERN, eve)

    def test_dashboard_figures_status_and_menu(self):
        cfg = self.cv.cfg
        run_scenario(self, self.cv, "dashboard", {
            "total": 7, "unread": 3, "active": 3, "version": cfg["app"]["version"],
            "admin_addr": f"127.0.0.1:{cfg['admin']['port']}", "pop3_port": cfg["pop3"]["port"],
            "relay_port": cfg["smtp"]["relay_port"], "imap_addr": f"127.0.0.1:{cfg['imap']['port']}",
            "mail_id": self.evil_mail})

    def test_date_formatting(self):
        run_scenario(self, self.cv, "dates", {
            "cells": [["Invoice March", "2025-03-05 07:08:09"], ["Paid", "2025-03-04 10:00:00"]]})

    def test_markup_in_values_is_text(self):
        run_scenario(self, self.cv, "escaping", {
            "name": EVIL_NAME, "username": EVIL_USERNAME, "subject": EVIL_SUBJECT, "pattern": EVIL_PATTERN,
            "from_name": EVIL_FROM, "mail_id": self.evil_mail,
            "escaped": [
                ["/employees", [escaped(EVIL_NAME), escaped(EVIL_USERNAME)]],
                ["/inbox", [escaped(EVIL_NAME), escaped(EVIL_SUBJECT), escaped(EVIL_FROM)]],
                [f"/inbox/{self.evil_mail}", [escaped(EVIL_SUBJECT)]],
                ["/rules", [escaped(EVIL_PATTERN), escaped(EVIL_NAME)]],
            ]})

    def test_login_lock_out_and_logout(self):
        db = self.cv.db
        self.addCleanup(db.execute, "DELETE FROM login_attempts")
        before = datetime.datetime.now(datetime.timezone.utc)
        stamp = lambda delta: (before + delta).isoformat(timespec="milliseconds")
        late = stamp(datetime.timedelta(seconds=59))  # under a minute left: "0 minutes"
        # [name, failed_count, locked_until] arranged as earlier attempts from the browser's address left them
        for name, count, until in [("late", 3, late), ("expired", 3, stamp(datetime.timedelta(seconds=-5))),
                                   ("garbled", 1, "next tuesday")]:
            db.execute("INSERT INTO login_attempts (username, client_address, failed_count, locked_until, last_attempt) "
                       "VALUES (?, '127.0.0.1', ?, ?, ?)", name, count, until, stamp(datetime.timedelta(hours=-1)))
        run_scenario(self, self.cv, "login", {"seeded": [
            ["late", "tulip", "Account is locked. Please try again after 0 minutes."],
            ["expired", "guess", "Invalid username or password. Account has been locked for 1 hour due to too many "
                                 "failed attempts."],
            ["garbled", "guess", "Invalid username or password. 1 attempts remaining."],
        ]})
        rows = {r["username"]: r for r in db.query("SELECT username, failed_count, locked_until FROM login_attempts")}
        self.assertEqual({name: r["failed_count"] for name, r in rows.items()},
                         {"mallory": 3, "Admin": 1, "admin": 3, "late": 3, "expired": 4, "garbled": 2})
        self.assertIsNone(rows["Admin"]["locked_until"])
        self.assertIsNone(rows["garbled"]["locked_until"])
        self.assertEqual(rows["late"]["locked_until"], late)
        for name in ("mallory", "admin", "expired"):
            until = rows[name]["locked_until"]
            self.assertRegex(until, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
            ahead = datetime.datetime.fromisoformat(until) - before
            self.assertTrue(datetime.timedelta(minutes=59) < ahead < datetime.timedelta(minutes=62), until)


MAILBOX = "office@corvane.test"
FETCHED_SUBJECT = "Order <b>42</b> isn't here"


@unittest.skipUnless(HAVE_BROWSER and os.path.exists("/usr/sbin/dovecot"),
                     "node, npm, /usr/bin/chromium and dovecot are needed")
class DashboardAfterPolling(unittest.TestCase):
    def test_imap_connected_and_fetched_mail(self):
        modules = node_modules()
        folder = tempfile.mkdtemp(prefix="corvane-console-browser-")
        try:
            ca = TestCA(os.path.join(folder, "ca"))
            with Dovecot(ca, users={MAILBOX: "imap-pw"}) as dovecot:
                cfg = test_config(imap={"port": dovecot.imaps_port, "host": "localhost", "username": MAILBOX,
                                        "password": "imap-pw"})
                mail = (f"From: Jane <jane@example.com>\r\nTo: {MAILBOX}\r\nSubject: {FETCHED_SUBJECT}\r\n"
                        "Message-ID: <order-42@example.com>\r\n\r\nWhere is it?\r\n")
                # The mail arrives once an employee can take it.
                cv = start_console(cfg, lambda cv: cv.db.add_employee("mona", "pw", "Mona"),
                                   env={"SSL_CERT_FILE": ca.ca_cert},
                                   before_start=lambda: dovecot.append(MAILBOX, mail))
                try:
                    cv.wait_for_log("Synced IMAP batch")
                    self.modules = modules
                    run_scenario(self, cv, "connected", {"imap_addr": f"localhost:{dovecot.imaps_port}",
                                                         "subject": FETCHED_SUBJECT},
                                 shots="web_console-connected")
                    cv.stop()
                finally:
                    cv.__exit__(None, None, None)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


@unittest.skipUnless(HAVE_BROWSER, "node, npm and /usr/bin/chromium are needed")
class StoredDisplaySettings(unittest.TestCase):
    """The time zone, date format and version as the configuration file holds them."""

    def setUp(self):
        self.modules = node_modules()

    def test_display_settings_from_the_file(self):
        default_format = "YYYY-MM-DD HH:mm:ss"
        # [time zone, date format, version, what the frame's settings read, the inbox dates]
        cases = [
            ("Asia/Shanghai", "DD MMM YYYY", EVIL_VERSION, {"timezone": "Asia/Shanghai", "dateFormat": "DD MMM YYYY"},
             [["March", "05 Mar 2025"], ["New Year", "01 Jan 2026"]]),
            ("", "", "1.1.0", {"timezone": "UTC", "dateFormat": default_format},
             [["March", "2025-03-05 07:08:09"], ["New Year", "2025-12-31 20:00:00"]]),
        ]
        for i, (tz, fmt, version, settings, cells) in enumerate(cases):
            with self.subTest(timezone=tz, date_format=fmt):
                cfg = test_config(system={"timezone": tz, "date_format": fmt}, app={"version": version})

                def seed(cv):
                    os.makedirs(os.path.join(cv.workdir, "emails"), exist_ok=True)
                    with open(os.path.join(cv.workdir, "emails", "m.eml"), "wb") as f:
                        f.write(b"Subject: March\r\n\r\nHello\r\n")
                    who = cv.db.add_employee("mona", "pw", "Mona")
                    add_mail(cv.db, "inbox", who, "March", "2025-03-05 07:08:09.123", 1, file_path="emails/m.eml")
                    add_mail(cv.db, "inbox", who, "New Year", "2025-12-31 20:00:00", 2, file_path="emails/m.eml")

                cv = start_console(cfg, seed)
                try:
                    # Newest first: the mail view opened from the first row is "New Year".
                    cells_by_age = sorted(cells, key=lambda c: c[0] != "New Year")
                    run_scenario(self, cv, "stored", {
                        "version": version, "version_html": escaped(version), "settings": settings,
                        "cells": cells_by_age}, shots=f"web_console-stored-{i}")
                    cv.stop()
                finally:
                    cv.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
