"""Many concurrent POP3 and SMTP clients on one asyncio loop, and the Corvane
they talk to, shared by the load test and bench/load_bench.py.

A load run opens all connections first and holds them (each reads its
greeting, so the server has accepted and served every one at once), then
runs one short conversation on every connection concurrently. Only a few
conversations log in: a bcrypt log-in costs the server real CPU time."""

import asyncio
import base64
import os
import shutil
import subprocess
import time

from fixtures.common import CORVANE_BIN, Corvane, test_config, wait_for_port

OP_TIMEOUT = 120.0  # one reply, under the worst load; a stuck server fails the run

POP3_GREETING = b"+OK Corvane POP3 Ready\r\n"
SMTP_GREETING = b"220 Corvane ESMTP Ready\r\n"
MAIL = (b"From: Ann <ann@example.com>\r\nTo: Desk <desk@corvane.example>\r\nSubject: load\r\n\r\n"
        b"first line\r\n..stuffed\r\nlast line\r\n")

def mail_uid(user):
    """The POP3 number of the one mail of employee "load{i}"."""
    return 100 + int(user[len("load"):])

PASSWORD = "load password"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def rss_kib(pid):
    """Resident set size of a process, in KiB."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def tree_rss_kib(root):
    """Resident set size of a process and all its descendants, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        try:
            total += rss_kib(pid)
        except (OSError, RuntimeError):
            pass  # gone meanwhile, or a zombie
        todo.extend(children.get(pid, []))
    return total


def cpu_seconds(pid):
    """User plus system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LoadServer:
    """A `corvane run` with `users` employees, each owning one small mail, and
    room for `pop3_connections` POP3 connections. `hash_fn` makes the stored
    password hashes (the tests' cheap one by default)."""

    def __init__(self, users, pop3_connections, hash_fn=None, preexec_fn=None, env=None, tls_ca=None):
        if tls_ca is None:
            self.cfg = test_config(pop3={"enable_tls": False, "max_connections": pop3_connections})
        else:
            self.cfg = test_config(pop3={"enable_tls": True, "max_connections": pop3_connections,
                                         "ssl_cert_path": tls_ca.server_cert, "ssl_key_path": tls_ca.server_key},
                                   system={"enable_ssl": True})
        self.cv = Corvane(self.cfg, env=env)
        if tls_ca is not None:
            # The relay's TLS listener, switched on with the POP3 one, reads these.
            os.makedirs(os.path.join(self.cv.workdir, "data"), exist_ok=True)
            shutil.copy(tls_ca.server_cert, os.path.join(self.cv.workdir, "data", "server.crt"))
            shutil.copy(tls_ca.server_key, os.path.join(self.cv.workdir, "data", "server.key"))
        self.tls = tls_ca is not None
        self.preexec_fn = preexec_fn
        self.cv.prepare()
        db = self.cv.db
        os.makedirs(os.path.join(self.cv.workdir, "emails", "inbox"), exist_ok=True)
        self.users = []
        for i in range(users):
            name = f"load{i}"
            if hash_fn is None:
                employee = db.add_employee(name, PASSWORD)
            else:
                employee = db.execute("INSERT INTO employees (username, password_hash, is_active) VALUES (?, ?, 1)",
                                      name, hash_fn(PASSWORD))
            rel = f"emails/inbox/{name}.eml"
            with open(os.path.join(self.cv.workdir, rel), "wb") as f:
                f.write(MAIL)
            db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path,"
                       " received_at, pop3_uid) VALUES (?, ?, 'ann@example.com', 'desk@corvane.example', 'load', ?,"
                       " '2026-01-01 00:00:00', ?)", f"<{name}@example.com>", employee, rel, mail_uid(name))
            self.users.append(name)
        self.pop3_port = self.cfg["pop3"]["port"]
        self.smtp_port = self.cfg["smtp"]["relay_port"]
        self.admin_port = self.cfg["admin"]["port"]
        self.pop3_tls_port = self.cfg["pop3"]["tls_port"]

    def start(self):
        if self.preexec_fn is None:
            self.cv.start()
        else:
            # Corvane.start, with `preexec_fn` run in the child (resource limits).
            out = open(self.cv.stdout_path, "ab")
            err = open(self.cv.stderr_path, "ab")
            self.cv.proc = subprocess.Popen([CORVANE_BIN, "run"], cwd=self.cv.workdir,
                                            env=self.cv.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            preexec_fn=self.preexec_fn)
            out.close()
            err.close()
        self.cv.wait_for_log("Corvane is running")
        wait_for_port(self.pop3_port, proc=self.cv.proc)
        wait_for_port(self.smtp_port, proc=self.cv.proc)
        if self.tls:
            wait_for_port(self.pop3_tls_port, proc=self.cv.proc)
        return self

    @property
    def pid(self):
        return self.cv.proc.pid

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cv.__exit__(*exc)


class Conn:
    """One client connection: lines in, lines out, every wait bounded."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    async def line(self):
        return await asyncio.wait_for(self.reader.readline(), OP_TIMEOUT)

    async def expect(self, *wanted):
        for want in wanted:
            got = await self.line()
            if got != want:
                raise AssertionError(f"expected {want!r}, got {got!r}")

    async def say(self, command, *replies):
        self.writer.write(command)
        await self.writer.drain()
        await self.expect(*replies)

    async def expect_close(self):
        rest = await asyncio.wait_for(self.reader.read(), OP_TIMEOUT)
        if rest:
            raise AssertionError(f"expected the close, got {rest[:80]!r}")

    def close(self):
        self.writer.close()


async def open_held(port, count, greeting, ssl_context=None):
    """Opens `count` connections at once (over TLS with `ssl_context`); each
    reads its greeting, or with `greeting` None any line beginning "+OK"."""
    async def one():
        opened = asyncio.open_connection("127.0.0.1", port, ssl=ssl_context,
                                         server_hostname="localhost" if ssl_context else None)
        reader, writer = await asyncio.wait_for(opened, OP_TIMEOUT)
        conn = Conn(reader, writer)
        if greeting is None:
            line = await conn.line()
            if not line.startswith(b"+OK"):
                raise AssertionError(f"expected a greeting, got {line!r}")
        else:
            await conn.expect(greeting)
        return conn
    return await asyncio.gather(*(one() for _ in range(count)))


def mail_lines():
    return [line + b"\r\n" for line in MAIL.split(b"\r\n")[:-1]]


async def pop3_conversation(conn, user=None):
    """A short conversation: a log-in with STAT, LIST and RETR, or a refused
    USER (without a name: an unknown name would be a failed log-in, which
    slows the address); then QUIT and the server's close."""
    if user is None:
        await conn.say(b"USER\r\n", b"-ERR USER requires username\r\n")
        await conn.say(b"STAT\r\n", b"-ERR Invalid command in this state\r\n")
        await conn.say(b"QUIT\r\n", b"+OK Goodbye\r\n")
    else:
        size = len(MAIL)
        await conn.say(f"USER {user}\r\n".encode(), f"+OK User {user} accepted\r\n".encode())
        await conn.say(f"PASS {PASSWORD}\r\n".encode(), b"+OK Mailbox ready\r\n")
        await conn.say(b"STAT\r\n", f"+OK 1 {size}\r\n".encode())
        # The one mail is message 1, whatever its pop3_uid.
        await conn.say(b"LIST\r\n", b"+OK 1 messages\r\n", f"1 {size}\r\n".encode(), b".\r\n")
        stuffed = [b"." + l if l.startswith(b".") else l for l in mail_lines()]
        await conn.say(b"RETR 1\r\n", f"+OK {size} octets\r\n".encode(), *stuffed, b".\r\n")
        await conn.say(b"QUIT\r\n", b"+OK Corvane POP3 signing off\r\n")
    await conn.expect_close()
    conn.close()


async def smtp_conversation(conn, user=None):
    """A short conversation: EHLO, then AUTH LOGIN and an envelope, or an
    envelope refused at DATA; then QUIT and the server's close."""
    await conn.say(b"EHLO load.example\r\n", b"250-Corvane\r\n", b"250-AUTH LOGIN\r\n", b"250 OK\r\n")
    if user is not None:
        await conn.say(f"AUTH LOGIN {b64(user)} {b64(PASSWORD)}\r\n".encode(), b"235 Authentication successful\r\n")
    await conn.say(b"MAIL FROM:<desk@corvane.example>\r\n", b"250 OK\r\n")
    await conn.say(b"RCPT TO:<someone@example.com>\r\n", b"250 OK\r\n")
    if user is None:
        await conn.say(b"DATA\r\n", b"503 Bad sequence of commands\r\n")
    else:
        await conn.say(b"RSET\r\n", b"250 OK\r\n")
    await conn.say(b"QUIT\r\n", b"221 Bye\r\n")
    await conn.expect_close()
    conn.close()


async def converse_all(conns, conversation, users, logins):
    """Runs `conversation` on every connection at once; the first `logins`
    of them log in, spread over `users`."""
    await asyncio.gather(*(conversation(c, users[i % len(users)] if i < logins else None)
                           for i, c in enumerate(conns)))


class LoadRun:
    """The numbers of one run against a LoadServer."""

    def __init__(self):
        self.rss = {}
        self.times = {}

    async def run(self, server, pop3_count, smtp_count, logins, settle=0.5):
        self.rss["before"] = rss_kib(server.pid)
        t = time.monotonic()
        pop3 = await open_held(server.pop3_port, pop3_count, POP3_GREETING)
        self.times["pop3 held"] = time.monotonic() - t
        await asyncio.sleep(settle)
        self.rss["pop3 held"] = rss_kib(server.pid)
        t = time.monotonic()
        smtp = await open_held(server.smtp_port, smtp_count, SMTP_GREETING)
        self.times["smtp held"] = time.monotonic() - t
        await asyncio.sleep(settle)
        self.rss["both held"] = rss_kib(server.pid)
        t = time.monotonic()
        await asyncio.gather(converse_all(pop3, pop3_conversation, server.users, logins),
                             converse_all(smtp, smtp_conversation, server.users, logins))
        self.times["served"] = time.monotonic() - t
        return self

    def per_connection_kib(self, pop3_count, smtp_count):
        pop3 = (self.rss["pop3 held"] - self.rss["before"]) / max(pop3_count, 1)
        smtp = (self.rss["both held"] - self.rss["pop3 held"]) / max(smtp_count, 1)
        return pop3, smtp
