"""The POP3 server against real clients: Python's poplib, curl, fetchmail and mpop,
over plain TCP and implicit TLS, with and without address hiding. Message
numbers are 1..n whatever the stored pop3_uid values are."""

import base64
import os
import poplib
import re
import shutil
import socket
import sqlite3
import ssl
import subprocess
import time
import unittest

from fixtures import common
from fixtures.common import Corvane, test_config, wait_until
from fixtures.tls import TestCA

def placeholder():
    with open(os.path.join(common.SOURCE_DIR, "src", "common", "hidden_address.hpp"), encoding="utf-8") as f:
        return re.search(r'HIDDEN_ADDRESS_PLACEHOLDER\s*=\s*"([^"]+)"', f.read()).group(1)


# Mail files as the store writes them: CR LF line ends.
PLAIN_MAIL = (b"From: Ann Lee <ann@example.com>\r\nTo: Desk <desk@corvane.example>\r\nSubject: dots\r\n\r\n"
              b"line one\r\n.\r\n..two dots\r\n.x\r\nlast\r\n")
SECOND_MAIL = b"Return-Path: <bob@example.com>\r\nFrom: bob@example.com\r\nReply-To: Bob <bob@example.com>\r\nSubject: short\r\n\r\nhi\r\n"
RAW_MAIL = b"Subject: \xe9t\xe9\r\n\r\nLatin-1 body \xff\r\n"
# How long a statement waits for another process's lock before it fails as busy.
BUSY_TIMEOUT = 5.0


def lines_of(data):
    return data.split(b"\r\n")[:-1]


class Pop3Instance:
    """A running server with one employee's mailbox in it."""

    def __init__(self, ca, hide=False):
        cfg = test_config(
            pop3={"enable_tls": True, "ssl_cert_path": ca.server_cert, "ssl_key_path": ca.server_key},
            system={"enable_ssl": True, "hide_external_addresses": hide})
        self.corvane = Corvane(cfg)
        self.corvane.prepare()
        db = self.corvane.db
        self.desk = db.add_employee("FrontDesk", "open sesame")
        other = db.add_employee("other", "pw")
        os.makedirs(os.path.join(self.corvane.workdir, "emails", "inbox"), exist_ok=True)
        for uid, owner, data in ((17, self.desk, PLAIN_MAIL), (42, self.desk, SECOND_MAIL),
                                 (43, self.desk, RAW_MAIL), (50, other, b"Subject: not yours\r\n\r\nx\r\n")):
            rel = f"emails/inbox/{uid}.eml"
            with open(os.path.join(self.corvane.workdir, rel), "wb") as f:
                f.write(data)
            db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path,"
                       " received_at, pop3_uid) VALUES (?, ?, 'a@example.com', 'b@example.com', 's', ?,"
                       " '2026-01-01 00:00:00', ?)", f"<{uid}@example.com>", owner, rel, uid)
        self.corvane.start()
        self.corvane.wait_for_log("Corvane is running")
        common.wait_for_port(cfg["pop3"]["port"], proc=self.corvane.proc)
        common.wait_for_port(cfg["pop3"]["tls_port"], proc=self.corvane.proc)
        self.port = cfg["pop3"]["port"]
        self.tls_port = cfg["pop3"]["tls_port"]

    def row(self, uid):
        return self.corvane.db.query("SELECT is_read, is_deleted FROM inbox WHERE pop3_uid = ?", uid)[0]

    def close(self):
        self.corvane.__exit__(None, None, None)


class Pop3ClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = common.WorkDir()
        cls.ca = TestCA(cls.workdir.join("ca"))
        cls.server = Pop3Instance(cls.ca)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.workdir.cleanup()

    def tls_context(self, cafile=None):
        return ssl.create_default_context(cafile=cafile or self.ca.ca_cert)

    def check_session(self, client):
        self.assertEqual(client.getwelcome(), b"+OK Corvane POP3 Ready")
        self.assertEqual(client.user("FrontDesk"), b"+OK User FrontDesk accepted")
        self.assertEqual(client.pass_("open sesame"), b"+OK Mailbox ready")
        self.assertEqual(client.stat(), (3, len(PLAIN_MAIL) + len(SECOND_MAIL) + len(RAW_MAIL)))
        resp, listing, _ = client.list()
        # pop3_uid 17, 42 and 43 are messages 1, 2 and 3.
        self.assertEqual(listing, [b"1 %d" % len(PLAIN_MAIL), b"2 %d" % len(SECOND_MAIL), b"3 %d" % len(RAW_MAIL)])
        # Lines holding dots arrive as they are in the file; bytes that are not UTF-8 too.
        for number, data in ((1, PLAIN_MAIL), (3, RAW_MAIL)):
            resp, lines, octets = client.retr(number)
            self.assertEqual(resp, b"+OK %d octets" % len(data))
            self.assertEqual(lines, lines_of(data))
        for number in (4, 17, 50):
            with self.assertRaisesRegex(poplib.error_proto, "No such message"):
                client.retr(number)

    def test_poplib_plain(self):
        client = poplib.POP3("127.0.0.1", self.server.port, timeout=10)
        self.check_session(client)
        self.assertEqual(client.quit(), b"+OK Corvane POP3 signing off")
        self.assertEqual(self.server.row(17)["is_read"], 1)

    def test_poplib_tls(self):
        client = poplib.POP3_SSL("127.0.0.1", self.server.tls_port, timeout=10, context=self.tls_context())
        self.check_session(client)
        client.quit()

    def test_untrusted_server_is_refused_by_the_client(self):
        other = self.ca.other_ca()
        with self.assertRaises(ssl.SSLCertVerificationError):
            poplib.POP3_SSL("127.0.0.1", self.server.tls_port, timeout=10, context=self.tls_context(other.ca_cert))

    def test_delete_applies_at_quit(self):
        client = poplib.POP3("127.0.0.1", self.server.port, timeout=10)
        client.user("FrontDesk")
        client.pass_("open sesame")
        self.assertEqual(client.dele(2), b"+OK Message 2 deleted")
        self.assertEqual(client.rset(), b"+OK Reset successful")
        client.quit()
        self.assertEqual(self.server.row(42)["is_deleted"], 0)

        # Deleted from the second session on; the file stays.
        extra = os.path.join(self.server.corvane.workdir, "emails/inbox/44.eml")
        with open(extra, "wb") as f:
            f.write(b"Subject: bye\r\n\r\nbye\r\n")
        self.server.corvane.db.execute(
            "INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, file_path, received_at, pop3_uid)"
            " VALUES ('<44@example.com>', ?, 'a', 'b', 'emails/inbox/44.eml', '2026-01-01 00:00:00', 44)",
            self.server.desk)
        client = poplib.POP3_SSL("127.0.0.1", self.server.tls_port, timeout=10, context=self.tls_context())
        client.user("FrontDesk")
        client.pass_("open sesame")
        self.assertEqual(client.dele(4), b"+OK Message 4 deleted")  # pop3_uid 44
        client.quit()
        self.assertEqual(self.server.row(44)["is_deleted"], 1)
        self.assertTrue(os.path.exists(extra))

    def unread_and_logged_in(self, timeout=10):
        """Messages 1 and 2 unread again, and a plain client logged in."""
        self.server.corvane.db.execute("UPDATE inbox SET is_read = 0 WHERE pop3_uid IN (17, 42)")
        client = poplib.POP3("127.0.0.1", self.server.port, timeout=timeout)
        client.user("FrontDesk")
        client.pass_("open sesame")
        return client

    def test_read_marks_are_written_while_connected_and_when_dropped(self):
        client = self.unread_and_logged_in()
        client.retr(1)
        wait_until(lambda: self.server.row(17)["is_read"] == 1, timeout=10, what="read mark of a connection that stays")
        client.retr(2)
        client.sock.close()  # no QUIT
        wait_until(lambda: self.server.row(42)["is_read"] == 1, timeout=10, what="read mark of a dropped connection")
        self.assertEqual(self.server.row(42)["is_deleted"], 0)

    def hold_database(self):
        """Another process's exclusive lock, as `sqlite3` with BEGIN EXCLUSIVE holds it."""
        conn = sqlite3.connect(self.server.corvane.db.path, isolation_level=None, timeout=10)
        conn.execute("BEGIN EXCLUSIVE")
        return conn

    def test_a_held_database_is_answered_for_now_and_changes_nothing(self):
        client = self.unread_and_logged_in(timeout=30)
        lock = self.hold_database()
        try:
            start = time.monotonic()
            with self.assertRaises(poplib.error_proto) as refused:
                client.retr(1)
            self.assertEqual(refused.exception.args[0], b"-ERR [SYS/TEMP] Mailbox busy, try again later")
            self.assertLess(time.monotonic() - start, BUSY_TIMEOUT + 2.5)
            self.assertEqual(client.noop(), b"+OK")  # the connection stays
        finally:
            lock.rollback()
        self.assertEqual(client.retr(1)[1], lines_of(PLAIN_MAIL))
        self.assertEqual(client.dele(1), b"+OK Message 1 deleted")
        self.assertEqual(client.dele(2), b"+OK Message 2 deleted")

        # QUIT with its deletions and the read mark of RETR 1 pending.
        lock.execute("BEGIN EXCLUSIVE")
        try:
            start = time.monotonic()
            with self.assertRaises(poplib.error_proto) as refused:
                client.quit()
            self.assertEqual(refused.exception.args[0], b"-ERR [SYS/TEMP] Mailbox busy, no message was deleted")
            self.assertLess(time.monotonic() - start, BUSY_TIMEOUT + 2.5)
        finally:
            lock.rollback()
            lock.close()
        self.assertEqual(client.file.readline(), b"")  # then the close
        client.close()
        self.assertEqual([self.server.row(uid)["is_deleted"] for uid in (17, 42)], [0, 0])
        # The read mark is written once the database is free again.
        wait_until(lambda: self.server.row(17)["is_read"] == 1, timeout=10, what="read mark after a refused QUIT")
        self.assertEqual(self.server.row(42)["is_read"], 0)

    def test_wrong_password(self):
        client = poplib.POP3("127.0.0.1", self.server.port, timeout=10)
        client.user("FrontDesk")
        with self.assertRaisesRegex(poplib.error_proto, "Invalid password"):
            client.pass_("open")
        with self.assertRaisesRegex(poplib.error_proto, "USER required first"):
            client.pass_("open sesame")
        client.quit()

    def curl(self, url, *extra):
        run = subprocess.run(["curl", "-sS", "--max-time", "20", "-u", "FrontDesk:open sesame", *extra, url],
                             capture_output=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_curl_list_and_retr(self):
        for scheme, port, extra in (("pop3", self.server.port, ()),
                                    ("pop3s", self.server.tls_port, ("--cacert", self.ca.ca_cert))):
            with self.subTest(scheme=scheme):
                base = f"{scheme}://127.0.0.1:{port}/"
                listing = self.curl(base, *extra)
                self.assertEqual(listing.split(b"\r\n")[:2], [b"1 %d" % len(PLAIN_MAIL), b"2 %d" % len(SECOND_MAIL)])
                self.assertEqual(self.curl(base + "1", *extra), PLAIN_MAIL)
                self.assertEqual(self.curl(base + "2", *extra), SECOND_MAIL)

    def test_raw_replies(self):
        """What clients hide: pipelining, split commands and the closing rules, over TLS."""
        raw = socket.create_connection(("127.0.0.1", self.server.tls_port), timeout=10)
        with self.tls_context().wrap_socket(raw, server_hostname="localhost") as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"+OK Corvane POP3 Ready\r\n")
            s.sendall(b"user FrontDesk\r\npass open sesame\r\nNOOP\r\nLIST ")
            s.sendall(b"2\r\nRETR x\r\n")
            self.assertEqual(f.readline(), b"+OK User FrontDesk accepted\r\n")
            self.assertEqual(f.readline(), b"+OK Mailbox ready\r\n")
            self.assertEqual(f.readline(), b"+OK\r\n")
            self.assertEqual(f.readline(), b"+OK 2 %d\r\n" % len(SECOND_MAIL))
            self.assertEqual(f.readline(), b"")  # bad message number: closed without a reply


class Pop3HidingTest(unittest.TestCase):
    def test_sender_addresses_are_hidden(self):
        workdir = common.WorkDir()
        ca = TestCA(workdir.join("ca"))
        server = Pop3Instance(ca, hide=True)
        try:
            client = poplib.POP3("127.0.0.1", server.port, timeout=10)
            client.user("FrontDesk")
            client.pass_("open sesame")
            h = placeholder().encode()
            _, lines, _ = client.retr(1)
            self.assertEqual(lines[:2], [b"From: Ann Lee <" + h + b">", b"To: Desk <desk@corvane.example>"])
            self.assertEqual(lines[4:], lines_of(PLAIN_MAIL)[4:])  # the body is unchanged
            _, lines, _ = client.retr(2)
            self.assertEqual(lines[:3], [b"Return-Path: <" + h + b">", b"From: " + h, b"Reply-To: Bob <" + h + b">"])
            client.quit()
        finally:
            server.close()
            workdir.cleanup()


# A mail with an attachment, as the intake stores it.
ATTACHMENT = bytes(range(256)) * 40
ATTACHED_MAIL = (b"From: Erin <erin@outside.test>\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
                 b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
                 b"See the file.\r\n.\r\n--b1\r\nContent-Type: application/octet-stream; name=r.bin\r\n"
                 b"Content-Transfer-Encoding: base64\r\n\r\n"
                 + b"\r\n".join(base64.encodebytes(ATTACHMENT).splitlines()) + b"\r\n--b1--\r\n")


def delivered_in(folder):
    """The mails a client delivered as files into `folder`."""
    delivered = []
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            delivered.append(f.read())
    return delivered


class Pop3FetchmailTest(unittest.TestCase):
    """fetchmail as the employee's client, over implicit TLS. Its quirks: on a
    plain port it insists on STLS (refused CAPA: no login at all); it ignores
    a certificate's IP entry, so it polls "localhost"; it adds a Received
    header above each mail and, delivering to an MDA, strips CRs unless told
    not to; its rc file must be mode 0600."""

    MAILS = {60: ATTACHED_MAIL, 62: SECOND_MAIL, 75: RAW_MAIL}  # pop3_uid values far from 1..n

    def setUp(self):
        self.workdir = common.WorkDir()
        self.ca = TestCA(self.workdir.join("ca"))
        cfg = test_config(
            pop3={"enable_tls": True, "ssl_cert_path": self.ca.server_cert, "ssl_key_path": self.ca.server_key},
            system={"enable_ssl": True})
        self.corvane = Corvane(cfg)
        self.corvane.prepare()
        db = self.corvane.db
        self.erin = db.add_employee("erin", "fetch me")
        os.makedirs(os.path.join(self.corvane.workdir, "emails", "inbox"), exist_ok=True)
        for uid, data in self.MAILS.items():
            rel = f"emails/inbox/{uid}.eml"
            with open(os.path.join(self.corvane.workdir, rel), "wb") as f:
                f.write(data)
            db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path,"
                       " received_at, pop3_uid) VALUES (?, ?, 'a@example.com', 'b@example.com', 's', ?,"
                       " '2026-01-01 00:00:00', ?)", f"<{uid}@example.com>", self.erin, rel, uid)
        self.corvane.start()
        self.corvane.wait_for_log("Corvane is running")
        common.wait_for_port(cfg["pop3"]["tls_port"], proc=self.corvane.proc)
        self.port = cfg["pop3"]["tls_port"]

    def tearDown(self):
        self.corvane.__exit__(None, None, None)
        self.workdir.cleanup()

    def fetch(self, keep, fetchall=True, home="fetchmail", ok=(0,)):
        """Runs fetchmail once; returns the mails it delivered. Polls with the
        same `home` share fetchmail's record of the unique-ids it has seen."""
        home = self.workdir.join(home)
        out = os.path.join(home, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        rc = os.path.join(home, "fetchmailrc")
        with open(rc, "w") as f:
            f.write(f'set no syslog\npoll localhost protocol pop3 port {self.port} auth password\n'
                    f'  user "erin" password "fetch me" is "erin" here\n'
                    f'  ssl sslcertck sslcertfile "{self.ca.ca_cert}"\n'
                    f'  {"fetchall" if fetchall else ""} {"keep" if keep else "no keep"} no rewrite no stripcr\n'
                    f'  mda "/bin/sh -c \'cat > {out}/$$.eml\'"\n')
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
        run = subprocess.run(["fetchmail", "-f", rc, "--pidfile", os.path.join(home, "pid"), "-v", "--nodetach"],
                             capture_output=True, timeout=60, env=env)
        # 1: nothing new to fetch.
        self.assertIn(run.returncode, ok, run.stdout + run.stderr)
        return delivered_in(out), run.stdout + run.stderr

    def mpop(self):
        """Runs mpop once with `keep on`; returns the mails it delivered."""
        home = self.workdir.join("mpop")
        maildir = os.path.join(home, "maildir")
        shutil.rmtree(maildir, ignore_errors=True)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        rc = os.path.join(home, "mpoprc")
        with open(rc, "w") as f:
            f.write(f"account corvane\nhost localhost\nport {self.port}\ntls on\ntls_starttls off\n"
                    f"tls_trust_file {self.ca.ca_cert}\nauth user\nuser erin\npassword fetch me\nkeep on\n"
                    f"uidls_file {os.path.join(home, 'uidls')}\ndelivery maildir {maildir}\n")
        os.chmod(rc, 0o600)
        run = subprocess.run(["mpop", f"--file={rc}", "corvane"], capture_output=True, timeout=60,
                             env=dict(os.environ, HOME=home))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return delivered_in(os.path.join(maildir, "new")), run.stdout + run.stderr

    def matched(self, delivered):
        """Each original found whole at the end of one delivered mail, below
        the client's own headers (mpop's maildir stores bare line feeds)."""
        found = []
        for data in delivered:
            found += [uid for uid, mail in self.MAILS.items()
                      if data.endswith(mail) or data.endswith(mail.replace(b"\r\n", b"\n"))]
        return sorted(found)

    def rows(self):
        return self.corvane.db.query("SELECT pop3_uid, is_read, is_deleted FROM inbox ORDER BY pop3_uid")

    def add_mail(self, uid, data):
        rel = f"emails/inbox/{uid}.eml"
        with open(os.path.join(self.corvane.workdir, rel), "wb") as f:
            f.write(data)
        self.corvane.db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path,"
                                " received_at, pop3_uid) VALUES (?, ?, 'a@example.com', 'b@example.com', 's', ?,"
                                " '2026-01-01 00:00:00', ?)", f"<{uid}@example.com>", self.erin, rel, uid)
        self.MAILS = {**self.MAILS, uid: data}

    def test_clients_that_leave_mail_on_the_server_fetch_each_mail_once(self):
        """fetchmail with its default options (UIDL; keep, so that it can be
        polled again) and mpop with `keep on`, each polled again and again."""
        news = {90: b"Subject: new one\r\n\r\nnew\r\n", 91: b"Subject: newer\r\n\r\nnewer\r\n"}
        polls = (
            ("fetchmail", lambda: self.fetch(keep=True, fetchall=False, home="fetchmail-uidl", ok=(0, 1))),
            ("mpop", self.mpop),
        )
        for (name, poll), (uid, data) in zip(polls, news.items()):
            with self.subTest(client=name):
                before = sorted(self.MAILS)
                delivered, log = poll()
                self.assertEqual(self.matched(delivered), before, log)
                delivered, log = poll()
                self.assertEqual(self.matched(delivered), [], log)
                self.add_mail(uid, data)  # a mail stored between two polls comes alone
                delivered, log = poll()
                self.assertEqual(self.matched(delivered), [uid], log)
        self.assertEqual([r["is_deleted"] for r in self.rows()], [0] * len(self.MAILS))

    def test_fetch_with_keep_then_with_deletion(self):
        delivered, log = self.fetch(keep=True)
        self.assertEqual(self.matched(delivered), [60, 62, 75], log)
        # The attachment comes through intact.
        mail = next(d for d in delivered if d.endswith(ATTACHED_MAIL))
        b64 = mail.split(b"Content-Transfer-Encoding: base64\r\n\r\n")[1].split(b"\r\n--b1--")[0]
        self.assertEqual(base64.b64decode(b64), ATTACHMENT)
        self.assertEqual([(r["is_read"], r["is_deleted"]) for r in self.rows()], [(1, 0)] * 3)

        delivered, log = self.fetch(keep=False, home="fetchmail-delete")
        self.assertEqual(self.matched(delivered), [60, 62, 75], log)
        self.assertEqual([r["is_deleted"] for r in self.rows()], [1, 1, 1])
        for uid in self.MAILS:  # only marked: the files stay
            self.assertTrue(os.path.exists(os.path.join(self.corvane.workdir, f"emails/inbox/{uid}.eml")))


class Pop3StartFailureTest(unittest.TestCase):
    def test_no_private_key_means_no_pop3_at_all(self):
        workdir = common.WorkDir()
        ca = TestCA(workdir.join("ca"))
        cfg = test_config(pop3={"enable_tls": True, "ssl_cert_path": ca.server_cert,
                                "ssl_key_path": ca.server_cert},  # a file without a key
                          system={"enable_ssl": True})
        with Corvane(cfg) as cv:
            try:
                cv.wait_for_log("Corvane is running")

                def refused():
                    try:
                        socket.create_connection(("127.0.0.1", cfg["pop3"]["port"]), timeout=1).close()
                        return False
                    except OSError:
                        return True
                wait_until(refused, timeout=10, what="plain POP3 port closed")
                # The rest of the run goes on without POP3, and says why.
                wait_until(lambda: "POP3 server stopped: No private key found" in cv.stdout(), timeout=10)
                self.assertIsNone(cv.proc.poll())
            finally:
                workdir.cleanup()


if __name__ == "__main__":
    unittest.main()
