"""The POP3 server against real clients: Python's poplib and curl, over
plain TCP and implicit TLS, with and without address hiding."""

import os
import poplib
import re
import socket
import ssl
import subprocess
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
SECOND_MAIL = b"From: bob@example.com\r\nReply-To: Bob <bob@example.com>\r\nSubject: short\r\n\r\nhi\r\n"
RAW_MAIL = b"Subject: \xe9t\xe9\r\n\r\nLatin-1 body \xff\r\n"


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
        self.assertEqual(listing, [b"17 %d" % len(PLAIN_MAIL), b"42 %d" % len(SECOND_MAIL), b"43 %d" % len(RAW_MAIL)])
        # Lines holding dots arrive as they are in the file; bytes that are not UTF-8 too.
        for uid, data in ((17, PLAIN_MAIL), (43, RAW_MAIL)):
            resp, lines, octets = client.retr(uid)
            self.assertEqual(resp, b"+OK %d octets" % len(data))
            self.assertEqual(lines, lines_of(data))
        with self.assertRaisesRegex(poplib.error_proto, "No such message"):
            client.retr(50)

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
        self.assertEqual(client.dele(42), b"+OK Message 42 deleted")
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
        client.dele(44)
        client.quit()
        self.assertEqual(self.server.row(44)["is_deleted"], 1)
        self.assertTrue(os.path.exists(extra))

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
                self.assertEqual(listing.split(b"\r\n")[:2], [b"17 %d" % len(PLAIN_MAIL), b"42 %d" % len(SECOND_MAIL)])
                self.assertEqual(self.curl(base + "17", *extra), PLAIN_MAIL)
                self.assertEqual(self.curl(base + "42", *extra), SECOND_MAIL)

    def test_raw_replies(self):
        """What clients hide: pipelining, split commands and the closing rules, over TLS."""
        raw = socket.create_connection(("127.0.0.1", self.server.tls_port), timeout=10)
        with self.tls_context().wrap_socket(raw, server_hostname="localhost") as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"+OK Corvane POP3 Ready\r\n")
            s.sendall(b"user FrontDesk\r\npass open sesame\r\nNOOP\r\nLIST 4")
            s.sendall(b"2\r\nRETR x\r\n")
            self.assertEqual(f.readline(), b"+OK User FrontDesk accepted\r\n")
            self.assertEqual(f.readline(), b"+OK Mailbox ready\r\n")
            self.assertEqual(f.readline(), b"+OK\r\n")
            self.assertEqual(f.readline(), b"+OK 42 %d\r\n" % len(SECOND_MAIL))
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
            _, lines, _ = client.retr(17)
            self.assertEqual(lines[:2], [b"From: Ann Lee <" + h + b">", b"To: Desk <desk@corvane.example>"])
            self.assertEqual(lines[4:], lines_of(PLAIN_MAIL)[4:])  # the body is unchanged
            _, lines, _ = client.retr(42)
            self.assertEqual(lines[:2], [b"From: " + h, b"Reply-To: Bob <" + h + b">"])
            client.quit()
        finally:
            server.close()
            workdir.cleanup()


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
