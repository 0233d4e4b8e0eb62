"""The real `corvane` under many connections at once and with too few file
descriptors: POP3 and SMTP connections held open together, then each served
a short conversation; listeners that run out of descriptors keep accepting
once descriptors are free again, without spinning and with one log line.

The counts here are kept small enough for a 2-core CI machine; the full
thousand of each runs in bench/load_bench.py."""

import asyncio
import os
import resource
import socket
import time
import unittest

from fixtures.open_files import raise_open_file_limit
from load_clients import (POP3_GREETING, SMTP_GREETING, LoadRun, LoadServer, cpu_seconds, open_held,
                          pop3_conversation)

# Connections of each protocol held at once, and how many of them log in.
CONNECTIONS = int(os.environ.get("CORVANE_LOAD_CONNECTIONS", "1000"))
LOGINS = 8


class ManyConnectionsTest(unittest.TestCase):
    def test_pop3_and_smtp_connections_held_then_served(self):
        if not raise_open_file_limit(2 * CONNECTIONS + 100):
            self.skipTest(f"this process may not open {2 * CONNECTIONS + 100} files")
        with LoadServer(users=4, pop3_connections=CONNECTIONS + 50) as server:
            time.sleep(0.3)  # the start-up probes' closes are logged before the load
            start = len(server.cv.stdout())
            run = asyncio.run(LoadRun().run(server, CONNECTIONS, CONNECTIONS, LOGINS))
            self.assertIsNone(server.cv.proc.poll())
            log = server.cv.stdout()[start:]
            for bad in ("session error", "accept error", "Too many"):
                self.assertNotIn(bad, log)
            # Every connection has ended: a fresh one is served at once.
            asyncio.run(self._one_more(server))
            print(f"\n{CONNECTIONS} + {CONNECTIONS} held; RSS {run.rss}; times {run.times}")

    async def _one_more(self, server):
        (conn,) = await open_held(server.pop3_port, 1, POP3_GREETING)
        await pop3_conversation(conn, server.users[0])


def small_fd_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


class OpenFileLimitTest(unittest.TestCase):
    def test_soft_limit_is_raised_to_the_hard_one(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 512:
            self.skipTest(f"hard limit {hard} leaves nothing to raise")
        target = 512 if hard == resource.RLIM_INFINITY else hard

        def lower():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, target))
        with LoadServer(users=1, pop3_connections=10, preexec_fn=lower) as server:
            with open(f"/proc/{server.pid}/limits", encoding="ascii") as f:
                row = next(line for line in f if line.startswith("Max open files")).split()
            self.assertEqual(int(row[3]), target)

    def test_listeners_outlive_running_out_of_descriptors(self):
        # Too few descriptors for the connections below, and no way to raise them.
        with LoadServer(users=1, pop3_connections=500, preexec_fn=small_fd_limit(96)) as server:
            held = []
            try:
                # The connections beyond the limit wait in the listeners' queues
                # while the accept loops pause and retry.
                for port, count, line in ((server.pop3_port, 130, "POP3 listener accept error: Too many open files"),
                                          (server.smtp_port, 30, "SMTP listener accept error: Too many open files"),
                                          (server.admin_port, 30, 'Admin server accept failed error="Too many open files"')):
                    for _ in range(count):
                        held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
                    server.cv.wait_for_log(line)
                cpu = cpu_seconds(server.pid)
                time.sleep(2.0)
                spent = cpu_seconds(server.pid) - cpu
                self.assertLess(spent, 1.0, "the accept loops spin while out of descriptors")
            finally:
                for s in held:
                    s.close()
            # Descriptors are free again: every port serves, and each spell was
            # logged once rather than at every retry.
            for port, request, answer in ((server.pop3_port, b"", POP3_GREETING),
                                          (server.smtp_port, b"", SMTP_GREETING),
                                          (server.admin_port, b"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", b"HTTP/1.0 200 OK\r\n")):
                self._served(port, request, answer)
            log = server.cv.stdout()
            for line in ("POP3 listener accept error", "SMTP listener accept error", "Admin server accept failed"):
                self.assertEqual(log.count(line), 1, log[-2000:])
            self.assertIsNone(server.cv.proc.poll())

    def _served(self, port, request, answer):
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(request)
                    if s.makefile("rb").readline() == answer:
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.fail(f"port {port} serves no more")
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
