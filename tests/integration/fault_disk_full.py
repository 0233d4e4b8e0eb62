"""A full disk under emails/ (a small tmpfs mounted there): the intake logs a
clear error, fails the cycle and retries it, leaves no row without its whole
file and no temporary file, and completes once space is freed; the relay
answers a mail it cannot keep with 451, keeps no part of it, and relays
again afterwards."""

import os
import re
import shutil
import smtplib
import tempfile
import unittest

from fixtures.common import Corvane, WorkDir, test_config, wait_for_port, wait_until, write_config
from fixtures.dovecot import Dovecot
from fixtures.faults import SmallDisk
from fixtures.smtp_upstream import SmtpUpstream
from fixtures.tls import TestCA

USER = "office@corvane.test"
PASSWORD = "hazelnut"
MAILS = 24
# Each mail takes three 4 KiB pages of the tmpfs; this much room holds a few.
ROOM = 64 * 1024


def make_mail(n):
    body = "\r\n".join([f"Line {i} of mail {n} ".ljust(76, "y") for i in range(120)])
    return (f"From: Sender {n} <s{n}@example.com>\r\nTo: {USER}\r\nSubject: Full {n}\r\n"
            f"Message-ID: <full-{n}@example.com>\r\n\r\n{body}\r\n").encode()


class DiskFullTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="corvane-fault-disk-")
        cls.ca = TestCA(os.path.join(cls.tmp, "ca"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.work = WorkDir("corvane-fault-disk-work-")
        self.addCleanup(self.work.cleanup)
        # Registered after the folder's removal, so it runs before it.
        self.disk = SmallDisk(self.work.join("emails"), size_kib=512)
        self.addCleanup(self.disk.close)
        self.disk.open()

    def files_under_emails(self):
        out = []
        for root, _dirs, files in os.walk(self.work.join("emails")):
            out += [os.path.relpath(os.path.join(root, f), self.work.path) for f in files if f != SmallDisk.FILLER]
        return sorted(out)

    def test_intake_on_full_disk_retries_then_completes(self):
        dovecot = Dovecot(self.ca, users={USER: PASSWORD}).start()
        self.addCleanup(dovecot.__exit__, None, None, None)
        raws = {n: make_mail(n) for n in range(1, MAILS + 1)}
        dovecot.append_many(USER, [raws[n] for n in sorted(raws)])

        cfg = test_config()
        cv = Corvane(cfg, workdir=self.work.path, env={"SSL_CERT_FILE": self.ca.ca_cert})
        self.addCleanup(cv.__exit__, None, None, None)
        cv.prepare()
        cv.db.add_employee("ann", "secret")
        cfg["imap"].update({"host": "127.0.0.1", "port": dovecot.imaps_port, "username": USER,
                            "password": PASSWORD, "poll_interval": 1})
        write_config(self.work.path, cfg)
        self.disk.fill(leave_bytes=ROOM)
        cv.start()

        # Two failed cycles: the error, then its retry.
        wait_until(lambda: cv.stdout().count("IMAP incremental sync failed: Failed to store mail") >= 2, 60,
                   what="two failed cycles")
        log = cv.stdout()
        self.assertRegex(log, r"ERROR \d+: Failed to store mail \d+: cannot write \./emails/inbox/\d{4}-\d{2}/\d+_\d+\.eml: No space left on device")
        rows = cv.db.query("SELECT message_id, file_path FROM inbox")
        self.assertLess(len(rows), MAILS)
        for row in rows:
            n = int(row["message_id"].split("-")[1].split("@")[0])
            with open(self.work.join(row["file_path"]), "rb") as f:
                self.assertEqual(f.read(), raws[n])
        # Nothing but the stored mails' files, no temporary leftovers.
        self.assertEqual(self.files_under_emails(), sorted(os.path.normpath(r["file_path"]) for r in rows))
        with open(self.work.join("data", "imap_state.json")) as f:
            state = f.read()
        self.assertNotIn(f'"last_seen_uid": {MAILS}', state, "the state passed mails that were not stored")

        self.disk.free()
        wait_until(lambda: len(cv.db.query("SELECT id FROM inbox")) == MAILS, 60, what="the intake after freeing space")
        wait_until(lambda: cv.stdout().count("No new mails to sync") >= 1 or
                   f'"last_seen_uid": {MAILS}' in open(self.work.join("data", "imap_state.json")).read(), 30,
                   what="the state to reach the last mail")
        self.assertEqual(cv.stop(), 0)
        rows = cv.db.query("SELECT message_id, file_path FROM inbox")
        self.assertEqual(sorted(r["message_id"] for r in rows), sorted(f"<full-{n}@example.com>" for n in raws))
        for row in rows:
            n = int(row["message_id"].split("-")[1].split("@")[0])
            with open(self.work.join(row["file_path"]), "rb") as f:
                self.assertEqual(f.read(), raws[n])
        self.assertEqual(self.files_under_emails(), sorted(os.path.normpath(r["file_path"]) for r in rows))

    def test_relay_on_full_disk_keeps_nothing_torn(self):
        up = SmtpUpstream(self.ca, username="office@corp.example", password="upstream-pw").start()
        self.addCleanup(up.stop)
        cfg = test_config(smtp={"host": "localhost", "port": up.port, "username": "office@corp.example",
                                "password": "upstream-pw", "from_address": "no-reply@corp.example",
                                "display_name": "Corvane Office"})
        cv = Corvane(cfg, workdir=self.work.path, env={"SSL_CERT_FILE": self.ca.ca_cert})
        self.addCleanup(cv.__exit__, None, None, None)
        cv.prepare()
        cv.db.add_employee("alice", "alice-pw", "Alice")
        cv.start()
        wait_for_port(cfg["smtp"]["relay_port"], proc=cv.proc)

        body = "\r\n".join(["z" * 76] * 200)  # about 16 KB, more than is left
        self.disk.fill(leave_bytes=4096)
        port = cfg["smtp"]["relay_port"]
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
            c.login("alice", "alice-pw")
            # One recipient, and two: neither mail is kept, each is answered.
            for rcpts in (["bob@ext.example"], ["bob@ext.example", "carol@ext.example"]):
                c.mail("alice@corp.example")
                for r in rcpts:
                    c.rcpt(r)
                self.assertEqual(c.data(f"Subject: Too big\r\n\r\n{body}\r\n".encode()),
                                 (451, b"4.3.0 Mail could not be stored, try again later"))
            self.assertEqual(c.noop()[0], 250)  # the session goes on
            refused = re.compile(r"SMTP relay could not store the mail: cannot write "
                                 r"\./emails/outbox/\d{4}-\d{2}/sent_\d+_\d+\.eml: No space left on device")
            wait_until(lambda: len(refused.findall(cv.stdout())) == 2, 15, what="the two logged outbox errors")
            self.assertEqual(cv.db.query("SELECT id FROM outbox"), [])
            self.assertEqual(self.files_under_emails(), [])
            self.assertEqual(up.received(), [])

            # Room again: the same session's next mail goes through.
            self.disk.free()
            c.sendmail("alice@corp.example", ["bob@ext.example"], f"Subject: Fits now\r\n\r\n{body}\r\n")
        up.wait_for_mails(1)
        rows = cv.db.query("SELECT subject, file_path FROM outbox")
        self.assertEqual([r["subject"] for r in rows], ["Fits now"])
        self.assertEqual(self.files_under_emails(), [os.path.normpath(rows[0]["file_path"])])


if __name__ == "__main__":
    unittest.main()
