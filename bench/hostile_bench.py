#!/usr/bin/python3
"""Corvane's public ports against hostile clients, on 127.0.0.1.

1. Memory: 2,000 SMTP connections each hold a mail with 100 recipients of the
   longest address kept (256 octets), before any log-in; Corvane's resident
   memory is read before, while they are held, and after they closed
   (goal: under 300 MiB while held).
2. Password guessing: 200 POP3 connections from 127.0.0.2 guess one user's
   password over and over; meanwhile an honest employee on 127.0.0.1 logs in
   and lists the mailbox, checked to name its one mail with its octets
   (bcrypt cost 12, as the system stores hashes). Its
   time is compared with the quiet figure (goal: within 2x). The guessers'
   first checks (four at once, before their address is penalised) are let
   pass first.
3. The console's doors: 256 connections from 127.0.0.2 trickle request
   heads a byte a second and reconnect when closed; meanwhile the
   administrator logs in from 127.0.0.1 (goal: every log-in within 5 s).
4. An office behind one address (127.0.0.3): 20 employees who logged in
   from there before log in at once while 16 connections from the same
   address guess another name's password (goals: all 20 within 30 s; the
   guesses at most 10 a minute, counted over --office-window seconds).
5. Guesses against one name spread over 48 addresses (127.0.1.1 to
   127.0.1.48, one connection each), counted over --office-window seconds
   (a name takes 30 failed checks a minute from such addresses, then waits).
6. A flood of new idle POP3 connections from 127.0.0.4 (950 a second for
   --flood-seconds) against 20 connection places; 20 TLS log-ins from
   127.0.0.1 one after another (goal: 20 of 20 log in).

    /usr/bin/python3 bench/hostile_bench.py [--corvane build/corvane]
        [--connections 2000] [--guessers 200] [--samples 5]
        [--office-window 60] [--flood-seconds 10] [--json rows.json]

Printed: a summary table; with --json the same rows as
{"rows": [{"name", "value", "unit", "note"}, ...]}.
"""

import argparse
import asyncio
import os
import statistics
import sys
import time

from load_bench import ROOT, cost12_hash
from peak_rss import report_rows

RECIPIENTS = 100
ADDRESS_OCTETS = 256
GUESSER_ADDRESS = "127.0.0.2"
TRICKLER_ADDRESS = "127.0.0.2"
OFFICE_ADDRESS = "127.0.0.3"
FLOOD_ADDRESS = "127.0.0.4"
TIMEOUT = 120.0
ADMIN_USER, ADMIN_PASSWORD = "admin", "tulip"  # the test configuration's


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corvane", default=os.environ.get("CORVANE_BIN") or os.path.join(ROOT, "build", "corvane"))
    p.add_argument("--connections", type=int, default=2000, help="SMTP connections holding recipients")
    p.add_argument("--guessers", type=int, default=200, help="POP3 connections guessing passwords")
    p.add_argument("--samples", type=int, default=5, help="honest log-ins measured, quiet and under attack")
    p.add_argument("--office-window", type=float, default=60.0, help="seconds the office's guesses are counted")
    p.add_argument("--flood-seconds", type=float, default=10.0, help="seconds of the idle-connection flood")
    p.add_argument("--json", metavar="PATH", help="write the rows as JSON to PATH")
    return p.parse_args()


def address(conn, rcpt):
    local = f"r{conn:05d}.{rcpt:03d}."
    domain = "@example.com"
    return local + "x" * (ADDRESS_OCTETS - len(local) - len(domain)) + domain


async def line(reader):
    return await asyncio.wait_for(reader.readline(), TIMEOUT)


async def hold_mail(port, i, smtp_greeting):
    """One connection with an envelope of RECIPIENTS maximal addresses, held open."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), TIMEOUT)
    if await line(reader) != smtp_greeting:
        raise AssertionError("no greeting")
    commands = b"EHLO bench.example\r\nMAIL FROM:<desk@corvane.example>\r\n"
    commands += b"".join(f"RCPT TO:<{address(i, j)}>\r\n".encode() for j in range(RECIPIENTS))
    writer.write(commands)
    await writer.drain()
    replies = [await line(reader) for _ in range(3 + 1 + RECIPIENTS)]
    refused = [r for r in replies if not r.startswith(b"250")]
    if refused:
        raise AssertionError(f"refused: {refused[0]!r}")
    return reader, writer


async def limits_hold(port, smtp_greeting):
    """The 101st recipient and a 257-octet address are refused."""
    reader, writer = await hold_mail(port, 99999, smtp_greeting)
    writer.write(f"RCPT TO:<a@example.com>\r\nRSET\r\nRCPT TO:<x{address(0, 0)}>\r\n".encode())
    await writer.drain()
    replies = [await line(reader) for _ in range(3)]
    writer.close()
    return replies == [b"452 4.5.3 Too many recipients\r\n", b"250 OK\r\n", b"501 5.1.3 Recipient address too long\r\n"]


async def memory_rows(server, n):
    from load_clients import SMTP_GREETING, rss_kib
    pid = server.pid
    before = rss_kib(pid)
    t = time.monotonic()
    gate = asyncio.Semaphore(100)  # connections being filled at once

    async def one(i):
        async with gate:
            return await hold_mail(server.smtp_port, i, SMTP_GREETING)
    conns = await asyncio.gather(*(one(i) for i in range(n)))
    filled = time.monotonic() - t
    await asyncio.sleep(1.0)
    held = rss_kib(pid)
    for _, writer in conns:
        writer.close()
    await asyncio.sleep(2.0)
    after = rss_kib(pid)
    limits_ok = await limits_hold(server.smtp_port, SMTP_GREETING)
    mib = lambda kib: round(kib / 1024, 1)  # noqa: E731
    return [
        {"name": "Hostile: Corvane RSS, no connection", "value": mib(before), "unit": "MiB", "note": ""},
        {"name": f"Hostile: Corvane RSS, {n} SMTP connections with {RECIPIENTS} recipients of "
                 f"{ADDRESS_OCTETS} octets", "value": mib(held), "unit": "MiB",
         "note": "no log-in; goal under 300 MiB"},
        {"name": "Hostile: memory per such connection", "value": round((held - before) / n, 1), "unit": "KiB",
         "note": f"addresses alone: {RECIPIENTS * ADDRESS_OCTETS / 1024:.1f} KiB"},
        {"name": "Hostile: Corvane RSS 2 s after they closed", "value": mib(after), "unit": "MiB", "note": ""},
        {"name": f"Hostile: fill {n} envelopes", "value": round(filled, 2), "unit": "s",
         "note": "101st recipient and 257-octet address refused" if limits_ok else "LIMITS NOT APPLIED"},
    ]


async def honest_login(port, user, password):
    """Seconds from the connect to the end of LIST, for one log-in; the
    LIST must name the employee's one mail with its octets."""
    from load_clients import MAIL
    t = time.monotonic()
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), TIMEOUT)
    await line(reader)
    writer.write(f"USER {user}\r\nPASS {password}\r\n".encode())
    await writer.drain()
    await line(reader)
    if await line(reader) != b"+OK Mailbox ready\r\n":
        raise AssertionError("the honest log-in failed")
    writer.write(b"LIST\r\n")
    await writer.drain()
    listed = [await line(reader)]
    while listed[-1] != b".\r\n" and len(listed) < 10:
        listed.append(await line(reader))
    took = time.monotonic() - t
    if listed != [b"+OK 1 messages\r\n", f"1 {len(MAIL)}\r\n".encode(), b".\r\n"]:
        raise AssertionError(f"the honest LIST gave {listed!r}")
    writer.write(b"QUIT\r\n")
    writer.close()
    return took


async def measure(port, user, password, samples):
    times = []
    for _ in range(samples):
        times.append(await honest_login(port, user, password))
        await asyncio.sleep(0.2)
    return statistics.median(times), max(times)


class Guessers:
    """Connections from GUESSER_ADDRESS that guess the user's password until stopped."""

    def __init__(self, port, user, count, source=GUESSER_ADDRESS):
        self.port, self.user, self.count, self.source = port, user, count, source
        self.checks = 0
        self.reconnects = 0
        self.stop = asyncio.Event()

    async def one(self, k):
        guess = 0
        while not self.stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port, local_addr=(self.source, 0))
            except OSError:
                await asyncio.sleep(0.5)
                continue
            try:
                await line(reader)
                while not self.stop.is_set():
                    guess += 1
                    writer.write(f"USER {self.user}\r\nPASS guess-{k}-{guess}\r\n".encode())
                    await writer.drain()
                    await line(reader)
                    reply = await line(reader)
                    if reply != b"-ERR Invalid password\r\n":
                        break  # log-in time out or closed
                    self.checks += 1
            except (OSError, asyncio.TimeoutError):
                pass
            writer.close()
            self.reconnects += 1

    def start(self):
        return [asyncio.ensure_future(self.one(k)) for k in range(self.count)]


async def guessing_rows(server, guessers, samples):
    from load_clients import PASSWORD
    user = server.users[0]
    quiet, quiet_max = await measure(server.pop3_port, user, PASSWORD, samples)
    attack = Guessers(server.pop3_port, user, guessers)
    t = time.monotonic()
    tasks = attack.start()
    # The first checks: an address with no failure on record runs four at once.
    while attack.checks < min(guessers, 4) and time.monotonic() - t < 120:
        await asyncio.sleep(0.1)
    first_round = time.monotonic() - t
    await asyncio.sleep(2.0)
    checks_before = attack.checks
    t = time.monotonic()
    loud, loud_max = await measure(server.pop3_port, user, PASSWORD, samples)
    window = time.monotonic() - t
    checks_during = attack.checks - checks_before
    attack.stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    ratio = loud / quiet if quiet > 0 else float("nan")
    return [
        {"name": "Hostile: honest POP3 log-in + LIST, quiet", "value": round(quiet * 1000, 1), "unit": "ms",
         "note": f"median of {samples}; max {quiet_max * 1000:.0f} ms; bcrypt cost 12"},
        {"name": f"Hostile: honest POP3 log-in + LIST, {guessers} guessers on another address",
         "value": round(loud * 1000, 1), "unit": "ms", "note": f"median of {samples}; max {loud_max * 1000:.0f} ms"},
        {"name": "Hostile: honest log-in under attack / quiet", "value": round(ratio, 2), "unit": "x",
         "note": "goal: within 2x"},
        {"name": "Hostile: guessers' first checks (four at once)", "value": round(first_round, 2), "unit": "s",
         "note": "before their address is penalised"},
        {"name": "Hostile: password checks of the guessers afterwards", "value": round(checks_during / window, 2),
         "unit": "checks/s", "note": f"{checks_during} in {window:.1f} s from {guessers} connections"},
    ]


async def admin_login(port):
    """Seconds until the console answers the administrator's log-in, and whether it let them in."""
    body = f"username={ADMIN_USER}&password={ADMIN_PASSWORD}".encode()
    t = time.monotonic()
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), TIMEOUT)
    writer.write(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    await writer.drain()
    status = await line(reader)
    writer.close()
    return time.monotonic() - t, status.startswith(b"HTTP/1.1 303")


async def trickle(port, stop, counts):
    """One connection from TRICKLER_ADDRESS that sends a request head a byte a
    second, reconnecting when the console closes it."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, local_addr=(TRICKLER_ADDRESS, 0)), 5)
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.2)
            continue
        counts["connects"] += 1
        try:
            writer.write(b"GET /health HTTP/1.1\r\nX-Slow: ")
            while not stop.is_set():
                try:
                    if await asyncio.wait_for(reader.read(100), 1.0) == b"":
                        break  # closed
                except asyncio.TimeoutError:
                    writer.write(b"x")
                    await writer.drain()
        except OSError:
            pass
        writer.close()
        await asyncio.sleep(0.1)


async def console_rows(server, samples):
    stop = asyncio.Event()
    counts = {"connects": 0}
    tasks = [asyncio.ensure_future(trickle(server.admin_port, stop, counts)) for _ in range(256)]
    await asyncio.sleep(3.0)  # the tricklers hold what they may
    results = []
    for _ in range(samples):
        results.append(await admin_login(server.admin_port))
        await asyncio.sleep(0.5)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    times = [t for t, _ in results]
    ok = sum(1 for _, good in results if good)
    return [
        {"name": "Console: administrator log-in, 256 trickling connections from another address",
         "value": round(max(times), 3), "unit": "s",
         "note": f"slowest of {samples}; {ok} of {samples} logged in; {counts['connects']} trickler connects; "
                 "goal within 5 s"},
    ]


async def pop3_login(port, user, password, source, ssl_ctx=None):
    """Seconds from the connect to the log-in's reply, and the reply."""
    t = time.monotonic()
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0), ssl=ssl_ctx), TIMEOUT)
    await line(reader)
    writer.write(f"USER {user}\r\nPASS {password}\r\n".encode())
    await writer.drain()
    await line(reader)
    reply = await line(reader)
    took = time.monotonic() - t
    writer.write(b"QUIT\r\n")
    writer.close()
    return took, reply


async def office_rows(server, window):
    from load_clients import PASSWORD
    employees, target = server.users[:20], server.users[20]
    # They logged in from the office before.
    before = await asyncio.gather(*(pop3_login(server.pop3_port, u, PASSWORD, OFFICE_ADDRESS) for u in employees))
    prior_ok = sum(1 for _, r in before if r == b"+OK Mailbox ready\r\n")
    attack = Guessers(server.pop3_port, target, 16, source=OFFICE_ADDRESS)
    tasks = attack.start()
    await asyncio.sleep(5.0)  # the office's address is a failing one now
    t = time.monotonic()
    logins = await asyncio.gather(*(pop3_login(server.pop3_port, u, PASSWORD, OFFICE_ADDRESS) for u in employees))
    in_time = sum(1 for took, r in logins if r == b"+OK Mailbox ready\r\n" and took <= 30)
    all_in = time.monotonic() - t
    checks_before = attack.checks
    t = time.monotonic()
    await asyncio.sleep(window)
    per_minute = (attack.checks - checks_before) * 60 / (time.monotonic() - t)
    attack.stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return [
        {"name": "Office: employees who logged in before, in within 30 s while 16 guesses run there",
         "value": in_time, "unit": "of 20",
         "note": f"all answered in {all_in:.2f} s; {prior_ok} of 20 prior log-ins; goal 20 of 20"},
        {"name": "Office: the guesses from the office's address", "value": round(per_minute, 1), "unit": "a minute",
         "note": f"counted over {window:.0f} s; goal at most 10"},
    ]


async def spread_rows(server, window):
    target = server.users[21]
    attacks = [Guessers(server.pop3_port, target, 1, source=f"127.0.1.{i}") for i in range(1, 49)]
    tasks = [t for a in attacks for t in a.start()]
    t = time.monotonic()
    await asyncio.sleep(window)
    per_minute = sum(a.checks for a in attacks) * 60 / (time.monotonic() - t)
    for a in attacks:
        a.stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return [
        {"name": "Spread: guesses against one name from 48 addresses", "value": round(per_minute, 1),
         "unit": "a minute", "note": f"counted over {window:.0f} s from the first guess"},
    ]


async def flood(port, seconds, rate, counts):
    """New idle connections from FLOOD_ADDRESS at `rate` a second, each held
    until the server closes it (at most 4,000 open at once)."""
    open_now = asyncio.Semaphore(4000)

    async def one():
        async with open_now:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port, local_addr=(FLOOD_ADDRESS, 0)), 5)
            except (OSError, asyncio.TimeoutError):
                counts["failed"] += 1
                return
            counts["opened"] += 1
            try:
                while await asyncio.wait_for(reader.read(100), seconds + 10):
                    pass
            except (OSError, asyncio.TimeoutError):
                pass
            writer.close()
    tasks = []
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * rate) - len(tasks)
        tasks += [asyncio.ensure_future(one()) for _ in range(due)]
        await asyncio.sleep(0.01)
    await asyncio.gather(*tasks, return_exceptions=True)


async def flood_rows(server, seconds, cafile):
    import ssl
    from load_clients import PASSWORD
    ctx = ssl.create_default_context(cafile=cafile)
    counts = {"opened": 0, "failed": 0}
    flooding = asyncio.ensure_future(flood(server.pop3_port, seconds, 950, counts))
    await asyncio.sleep(1.0)
    ok = 0
    for _ in range(20):
        try:
            _, reply = await pop3_login(server.pop3_tls_port, server.users[0], PASSWORD, "127.0.0.1", ctx)
            ok += reply == b"+OK Mailbox ready\r\n"
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            pass
        await asyncio.sleep(max(0.0, (seconds - 2) / 20))
    await flooding
    return [
        {"name": "Flood: TLS log-ins from another address, 950 new idle connections a second, 20 places",
         "value": ok, "unit": "of 20",
         "note": f"{counts['opened']} flood connections in {seconds:.0f} s ({counts['failed']} not opened); "
                 "goal 20 of 20"},
    ]


def main():
    opts = parse_args()
    os.environ["CORVANE_BIN"] = os.path.abspath(opts.corvane)
    os.environ.setdefault("CORVANE_SOURCE_DIR", ROOT)
    from fixtures.open_files import raise_open_file_limit
    from load_clients import LoadServer

    from fixtures.common import WorkDir
    from fixtures.tls import TestCA

    if not raise_open_file_limit(max(opts.connections + opts.guessers, 4000) + 100):
        sys.exit("hostile_bench: too few file descriptors; lower --connections")
    with LoadServer(users=1, pop3_connections=opts.guessers + 50, hash_fn=cost12_hash) as server:
        rows = asyncio.run(memory_rows(server, opts.connections))
        rows += asyncio.run(guessing_rows(server, opts.guessers, opts.samples))
        rows += asyncio.run(console_rows(server, opts.samples))
        alive = server.cv.proc.poll() is None
    with LoadServer(users=22, pop3_connections=200, hash_fn=cost12_hash) as server:
        rows += asyncio.run(office_rows(server, opts.office_window))
        rows += asyncio.run(spread_rows(server, opts.office_window))
        alive = alive and server.cv.proc.poll() is None
    work = WorkDir(prefix="corvane-hostile-bench-")
    try:
        ca = TestCA(work.join("ca"))
        with LoadServer(users=1, pop3_connections=20, hash_fn=cost12_hash, tls_ca=ca) as server:
            rows += asyncio.run(flood_rows(server, opts.flood_seconds, ca.ca_cert))
            alive = alive and server.cv.proc.poll() is None
    finally:
        work.cleanup()

    report_rows(f"Hostile clients on 127.0.0.1 ({len(os.sched_getaffinity(0))} CPUs, "
                f"load average {os.getloadavg()[0]:.1f})", rows, opts.json)
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
