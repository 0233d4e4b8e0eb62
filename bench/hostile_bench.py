#!/usr/bin/python3
"""Corvane's public ports against hostile clients, on 127.0.0.1.

1. Memory: 2,000 SMTP connections each hold a mail with 100 recipients of the
   longest address kept (256 octets), before any log-in; Corvane's resident
   memory is read before, while they are held, and after they closed
   (goal: under 300 MiB while held).
2. Password guessing: 200 POP3 connections from 127.0.0.2 guess one user's
   password over and over; meanwhile an honest employee on 127.0.0.1 logs in
   and lists the mailbox (bcrypt cost 12, as the system stores hashes). Its
   time is compared with the quiet figure (goal: within 2x). The guessers'
   first checks (four at once, before their address is penalised) are let
   pass first.

    /usr/bin/python3 bench/hostile_bench.py [--corvane build/corvane]
        [--connections 2000] [--guessers 200] [--samples 5] [--json rows.json]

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
TIMEOUT = 120.0


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corvane", default=os.environ.get("CORVANE_BIN") or os.path.join(ROOT, "build", "corvane"))
    p.add_argument("--connections", type=int, default=2000, help="SMTP connections holding recipients")
    p.add_argument("--guessers", type=int, default=200, help="POP3 connections guessing passwords")
    p.add_argument("--samples", type=int, default=5, help="honest log-ins measured, quiet and under attack")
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
    """Seconds from the connect to the end of LIST, for one log-in."""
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
    while await line(reader) != b".\r\n":
        pass
    took = time.monotonic() - t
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

    def __init__(self, port, user, count):
        self.port, self.user, self.count = port, user, count
        self.checks = 0
        self.reconnects = 0
        self.stop = asyncio.Event()

    async def one(self, k):
        guess = 0
        while not self.stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port, local_addr=(GUESSER_ADDRESS, 0))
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


def main():
    opts = parse_args()
    os.environ["CORVANE_BIN"] = os.path.abspath(opts.corvane)
    os.environ.setdefault("CORVANE_SOURCE_DIR", ROOT)
    from fixtures.open_files import raise_open_file_limit
    from load_clients import LoadServer

    if not raise_open_file_limit(opts.connections + opts.guessers + 100):
        sys.exit("hostile_bench: too few file descriptors; lower --connections")
    with LoadServer(users=1, pop3_connections=opts.guessers + 50, hash_fn=cost12_hash) as server:
        rows = asyncio.run(memory_rows(server, opts.connections))
        rows += asyncio.run(guessing_rows(server, opts.guessers, opts.samples))
        alive = server.cv.proc.poll() is None

    report_rows(f"Hostile clients on 127.0.0.1 ({len(os.sched_getaffinity(0))} CPUs, "
                f"load average {os.getloadavg()[0]:.1f})", rows, opts.json)
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
