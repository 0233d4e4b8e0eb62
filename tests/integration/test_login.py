"""Log-ins through `corvane run` with real clients (poplib, smtplib,
http.client): while another process holds the database in BEGIN EXCLUSIVE,
POP3 PASS and SMTP AUTH get a temporary failure after the busy time-out
(5 s), each session in its own time, and the same connection logs in once
the lock goes; a POP3 listener full of idle connections makes room for a
client of another address by closing the oldest one. The console: one
address holds at most 32 connections, and its wrong passwords lock the name
out for that address only."""

import http.client
import poplib
import re
import smtplib
import socket
import sqlite3
import threading
import time
import unittest

from fixtures.common import Corvane, test_config, wait_for_port

BUSY_TIMEOUT = 5.0
POP3_LIMIT = 3


class SourcePOP3(poplib.POP3):
    """poplib from another loopback address, standing for another machine."""

    def __init__(self, host, port, source, timeout=30):
        self.source = source
        super().__init__(host, port, timeout=timeout)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


def running_corvane(cfg):
    """`corvane run` with the employee alice, once it says it is running."""
    cv = Corvane(cfg)
    cv.prepare()
    cv.db.add_employee("alice", "alice-pw")
    cv.start()
    cv.wait_for_log("Corvane is running")
    return cv


class LoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cfg = test_config(pop3={"enable_tls": False, "max_connections": POP3_LIMIT})
        cls.cv = running_corvane(cfg)
        cls.pop3_port = cfg["pop3"]["port"]
        cls.smtp_port = cfg["smtp"]["relay_port"]
        wait_for_port(cls.pop3_port, proc=cls.cv.proc)
        wait_for_port(cls.smtp_port, proc=cls.cv.proc)
        time.sleep(0.1)  # the port probes have given their places back

    @classmethod
    def tearDownClass(cls):
        cls.cv.__exit__(None, None, None)

    def hold_database(self):
        """Another process's exclusive lock, as `sqlite3` with BEGIN EXCLUSIVE holds it."""
        conn = sqlite3.connect(self.cv.db.path, isolation_level=None, timeout=10)
        conn.execute("BEGIN EXCLUSIVE")
        return conn

    def test_pass_while_the_database_is_held_fails_for_now_then_logs_in(self):
        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=30)
        try:
            client.user("alice")
            lock = self.hold_database()
            try:
                start = time.monotonic()
                with self.assertRaises(poplib.error_proto) as refused:
                    client.pass_("alice-pw")
                self.assertEqual(refused.exception.args[0], b"-ERR Temporary failure, try again later")
                self.assertGreaterEqual(time.monotonic() - start, BUSY_TIMEOUT * 0.9)
            finally:
                lock.rollback()
                lock.close()
            # The same connection, the accepted USER still standing.
            self.assertEqual(client.pass_("alice-pw"), b"+OK Mailbox ready")
            self.assertEqual(client.stat(), (0, 0))
        finally:
            client.quit()

    def test_auth_while_the_database_is_held_fails_for_now_without_queueing_then_logs_in(self):
        clients = [smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) for _ in range(2)]
        for c in clients:
            c.ehlo("client.example")
        results = [None] * len(clients)

        def attempt(i):
            start = time.monotonic()
            try:
                clients[i].login("alice", "alice-pw")
                results[i] = ("logged in", time.monotonic() - start)
            except smtplib.SMTPAuthenticationError as e:
                results[i] = ((e.smtp_code, e.smtp_error), time.monotonic() - start)

        lock = self.hold_database()
        try:
            threads = [threading.Thread(target=attempt, args=(i,)) for i in range(len(clients))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        finally:
            lock.rollback()
            lock.close()
        for answer, took in results:
            self.assertEqual(answer, (454, b"4.7.0 Temporary authentication failure"))
            # Its own busy time-out, not another session's on top of it.
            self.assertLess(took, 2 * BUSY_TIMEOUT - 1)
        for c in clients:
            # smtplib keeps no state of a refused AUTH: it simply asks again.
            self.assertEqual(c.login("alice", "alice-pw")[0], 235)
            c.quit()

    def test_a_full_listener_closes_its_oldest_idle_connection_for_a_new_client(self):
        idle = []
        try:
            for _ in range(POP3_LIMIT):
                s = socket.create_connection(("127.0.0.1", self.pop3_port), timeout=10)
                self.assertEqual(s.recv(100), b"+OK Corvane POP3 Ready\r\n")
                idle.append(s)
            client = SourcePOP3("127.0.0.1", self.pop3_port, "127.0.0.2")
            self.assertEqual(client.getwelcome(), b"+OK Corvane POP3 Ready")
            client.user("alice")
            self.assertEqual(client.pass_("alice-pw"), b"+OK Mailbox ready")
            client.quit()
            # The oldest was told why and closed; the others stay.
            self.assertEqual(idle[0].recv(100), b"-ERR Too many connections\r\n")
            self.assertEqual(idle[0].recv(100), b"")
            idle[1].setblocking(False)
            with self.assertRaises(BlockingIOError):
                idle[1].recv(100)
        finally:
            for s in idle:
                s.close()


class SourceHTTP(http.client.HTTPConnection):
    """http.client from another loopback address."""

    def __init__(self, port, source):
        super().__init__("127.0.0.1", port, timeout=10, source_address=(source, 0))


class ConsoleDoorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cfg = test_config()
        cls.cv = Corvane(cfg)
        cls.cv.start()
        cls.cv.wait_for_log("Admin server listening")
        cls.port = cfg["admin"]["port"]
        wait_for_port(cls.port, proc=cls.cv.proc)
        time.sleep(0.1)  # the port probe has given its place back

    @classmethod
    def tearDownClass(cls):
        cls.cv.__exit__(None, None, None)

    def log_in(self, source, password, user="admin"):
        """The status and the error text of a console log-in from `source`."""
        conn = SourceHTTP(self.port, source)
        conn.request("POST", "/login", body=f"username={user}&password={password}",
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        body = r.read().decode("utf-8", "replace")
        conn.close()
        m = re.search(r'ui-alert-error[^>]*>.*?<p>(.*?)</p>', body, re.S)
        return r.status, (m.group(1) if m else None)

    def test_a_lock_out_holds_for_the_address_it_came_from_only(self):
        locked = "Invalid username or password. Account has been locked for 1 hour due to too many failed attempts."
        steps = [
            ("127.0.0.2", "wrong", (200, "Invalid username or password. 2 attempts remaining.")),
            ("127.0.0.2", "wrong", (200, "Invalid username or password. 1 attempts remaining.")),
            ("127.0.0.2", "wrong", (200, locked)),
            ("127.0.0.2", "tulip", (200, "Account is locked. Please try again after 59 minutes.")),
            # Another address has a count of its own, and logs in.
            ("127.0.0.3", "wrong", (200, "Invalid username or password. 2 attempts remaining.")),
            ("127.0.0.1", "tulip", (303, None)),
            ("127.0.0.2", "tulip", (200, "Account is locked. Please try again after 59 minutes.")),
        ]
        for source, password, answer in steps:
            with self.subTest(source=source, password=password):
                self.assertEqual(self.log_in(source, password), answer)
        rows = self.cv.db.query("SELECT client_address, failed_count FROM login_attempts WHERE username = 'admin' "
                                "ORDER BY client_address")
        self.assertEqual([(r["client_address"], r["failed_count"]) for r in rows],
                         [("127.0.0.2", 3), ("127.0.0.3", 1)])

    def test_an_address_holding_its_32_connections_keeps_no_one_else_out(self):
        held = []
        try:
            # 32 connections from one address, each trickling a request head.
            for _ in range(32):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=("127.0.0.4", 0))
                s.sendall(b"GET /health HTTP/1.1\r\n")
                held.append(s)
            extra = socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=("127.0.0.4", 0))
            extra.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            try:
                self.assertEqual(extra.recv(100), b"")  # the 33rd is closed
            except ConnectionResetError:
                pass  # closed with its request unread
            extra.close()
            self.assertEqual(self.log_in("127.0.0.1", "tulip"), (303, None))
            # The held ones are still served once their heads are whole.
            held[0].sendall(b"Host: 127.0.0.1\r\n\r\n")
            self.assertTrue(held[0].recv(100).startswith(b"HTTP/1.1 200 OK"))
        finally:
            for s in held:
                s.close()


class Pop3PerUserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cfg = test_config(pop3={"enable_tls": False})
        cls.cv = running_corvane(cfg)
        cls.pop3_port = cfg["pop3"]["port"]
        wait_for_port(cls.pop3_port, proc=cls.cv.proc)

    @classmethod
    def tearDownClass(cls):
        cls.cv.__exit__(None, None, None)

    def test_a_user_name_holds_at_most_ten_logged_in_connections(self):
        clients = []
        try:
            for _ in range(10):
                c = poplib.POP3("127.0.0.1", self.pop3_port, timeout=30)
                c.user("alice")
                self.assertEqual(c.pass_("alice-pw"), b"+OK Mailbox ready")
                clients.append(c)
            c = poplib.POP3("127.0.0.1", self.pop3_port, timeout=30)
            clients.append(c)
            c.user("alice")
            with self.assertRaises(poplib.error_proto) as refused:
                c.pass_("alice-pw")
            self.assertEqual(refused.exception.args[0], b"-ERR [IN-USE] Too many connections for this user")
        finally:
            for c in clients:
                c.close()


if __name__ == "__main__":
    unittest.main()
