#!/usr/bin/python3
"""Connections held at once and memory per idle connection of the real
`corvane` on 127.0.0.1.

1,000 POP3 and 1,000 SMTP connections (plain TCP) are opened and held; each
reads its greeting, so the server has accepted and served every one at the
same time. Corvane's resident memory is read before, with the POP3
connections held and with both held. Then every connection runs one short
conversation concurrently (a few log in, with bcrypt hashes of cost 12 as
the system stores them; the rest are refused at USER or at DATA), and QUIT.
Beside it, Corvane and Dovecot each open 2,500 idle POP3 connections over
implicit TLS at once (--tls-connections; the same test certificate) and
hold them, in interleaved pairs: the rate of opening and the memory per
connection are compared.

Memory over TLS and after a crowd has gone: a fresh Corvane holds 1,000 POP3
(995) and then 1,000 SMTP (465) connections over implicit TLS, then 250 plain
connections of each protocol more (2,500 in all); all close, and its resident
memory is read 10 s later beside its idle figure before the first connection.
The connections come from several client processes, each with room for its
sockets, and the busiest one's CPU ÷ wall says whether they bounded the run.

    /usr/bin/python3 bench/load_bench.py [--corvane build/corvane]
        [--connections 1000] [--tls-connections 2500] [--logins 8] [--json rows.json] [--no-dovecot]
        [--only-memory] [--server-cpus N]

Printed: a summary table; with --json the same rows as
{"rows": [{"name", "value", "unit", "note"}, ...]}.
"""

import argparse
import asyncio
import multiprocessing
import os
import resource
import ssl
import sys
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from peak_rss import report_rows  # noqa: E402

HELD_IDLE = 2.0  # seconds connections are held before the memory is read: past the handshakes, idle


def cost12_hash(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corvane", default=os.environ.get("CORVANE_BIN") or os.path.join(ROOT, "build", "corvane"))
    p.add_argument("--connections", type=int, default=1000, help="connections of each protocol held at once")
    p.add_argument("--logins", type=int, default=8, help="conversations of each protocol that log in")
    p.add_argument("--json", metavar="PATH", help="write the rows as JSON to PATH")
    p.add_argument("--no-dovecot", action="store_true", help="skip the POP3-over-TLS comparison with Dovecot")
    p.add_argument("--tls-clients", type=int, default=8, help="client processes opening the TLS connections")
    p.add_argument("--tls-connections", type=int, default=2500,
                   help="idle POP3 TLS connections Corvane and Dovecot each open at once (a timed phase of 0.5 s "
                        "at least)")
    p.add_argument("--pairs", type=int, default=int(os.environ.get("BENCH_PAIRS", "5")),
                   help="interleaved pairs of the TLS comparison")
    p.add_argument("--only-memory", action="store_true",
                   help="only the memory over TLS and after the connections close")
    p.add_argument("--server-cpus", type=int, default=0,
                   help="run Corvane on the first N CPUs this process may use (0: on all of them)")
    p.add_argument("--settle", type=float, default=10.0,
                   help="seconds after the last connection closed until the memory is read again")
    return p.parse_args()


def _tls_client(port, count, cafile, report, go, close):
    """A client process: once `go` is set, opens `count` greeted TLS
    connections at once, reports the CPU seconds that took, holds them until
    `close` is set."""
    from load_clients import open_held

    def cpu():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    async def run():
        ctx = ssl.create_default_context(cafile=cafile)
        report.put(None)  # ready
        await asyncio.get_running_loop().run_in_executor(None, go.wait)
        before = cpu()
        conns = await open_held(port, count, None, ctx)
        report.put(cpu() - before)
        await asyncio.get_running_loop().run_in_executor(None, close.wait)
        for c in conns:
            c.close()
    asyncio.run(run())


def hold_tls(port, n, cafile, pid_rss, processes):
    """Holds `n` greeted TLS connections opened at once by `processes` client
    processes; returns (RSS growth per connection in KiB, seconds until all
    were open, the busiest client's CPU seconds)."""
    mp = multiprocessing.get_context("fork")
    report, go, close = mp.Queue(), mp.Event(), mp.Event()
    shares = [n // processes + (1 if i < n % processes else 0) for i in range(processes)]
    procs = [mp.Process(target=_tls_client, args=(port, k, cafile, report, go, close)) for k in shares if k]
    for p in procs:
        p.start()
    try:
        for _ in procs:
            report.get(timeout=120)  # started and ready: their start-up is not timed
        before = pid_rss()
        start = time.monotonic()
        go.set()
        cpu = [report.get(timeout=300) for _ in procs]
        opened = time.monotonic() - start
        time.sleep(HELD_IDLE)
        grown = pid_rss() - before
    finally:
        close.set()
        for p in procs:
            p.join(30)
    time.sleep(0.2)
    return grown / n, opened, max(cpu)


def tls_rows(n, processes, pairs):
    """Idle POP3-over-TLS connections opened and held by Corvane and by
    Dovecot, side by side in interleaved pairs."""
    from fixtures.common import WorkDir
    from fixtures.dovecot import Dovecot
    from fixtures.tls import TestCA
    from load_clients import LoadServer, rss_kib, tree_rss_kib
    from pairs import comparison, interleaved, record_phase, side

    work = WorkDir(prefix="corvane-load-bench-")
    figures = {"Corvane": [], "Dovecot": []}
    try:
        ca = TestCA(work.join("ca"))
        with LoadServer(users=1, pop3_connections=n + 50, tls_ca=ca) as server, \
                Dovecot(ca, users={"desk@corvane.test": "pw"}, pop3=True) as dc:
            def run(who, port, rss):
                def once():
                    kib, seconds, cpu = hold_tls(port, n, ca.ca_cert, rss, processes)
                    record_phase(seconds)
                    figures[who].append((kib, seconds, cpu))
                    return n / seconds
                return once
            runs = interleaved({"Corvane": run("Corvane", server.pop3_tls_port, lambda: rss_kib(server.pid)),
                                "Dovecot": run("Dovecot", dc.pop3s_port, lambda: tree_rss_kib(dc.proc.pid))},
                               pairs)
    finally:
        work.cleanup()
    # Memory from each side's first hold: later holds reuse what the first freed.
    kib = {who: v[0][0] for who, v in figures.items()}
    busiest = {who: max(f[2] / f[1] for f in v) for who, v in figures.items()}
    ratio = kib["Corvane"] / kib["Dovecot"] if kib["Dovecot"] > 0 else float("nan")
    opening = comparison(
        f"Open {n} POP3 TLS connections at once (handshake and greeting), {processes} client processes",
        side("Corvane", runs["Corvane"], "connections/s"),
        side("Dovecot", runs["Dovecot"], "connections/s", note="pop3-login with service_count = 0"),
        "the servers' handshakes (the busiest client process used at most "
        f"{max(busiest.values()):.2f} of its wall time)", load=runs.load)
    rows = [
        {"name": "Memory per idle POP3 TLS connection, Corvane", "value": round(kib["Corvane"], 1), "unit": "KiB",
         "note": f"{n} held {HELD_IDLE:g} s after the handshake and greeting; the first of {pairs} holds"},
        {"name": "Memory per idle POP3 TLS connection, Dovecot", "value": round(kib["Dovecot"], 1), "unit": "KiB",
         "note": "pop3-login with service_count = 0; RSS of all Dovecot processes"},
        {"name": "Memory per idle POP3 TLS connection, Corvane / Dovecot", "value": round(ratio, 2), "unit": "x",
         "note": "below 1: Corvane needs less"},
    ]
    for who in figures:
        rows.append({"name": f"Open {n} POP3 TLS connections, {who}: busiest client's CPU ÷ wall",
                     "value": round(busiest[who], 2), "unit": "",
                     "note": f"{processes} client processes; near 1 the clients bound the opening, well below 1 "
                                 "they did not"})
    return rows, [opening]


def _crowd_client(shares, cafile, report, go, close):
    """A client process of a crowd: once `go` is set, opens its `shares`
    ((port, over TLS, count) each) at once, each connection reading its
    greeting; reports the CPU seconds that took and holds them until `close`
    is set."""
    def cpu():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    async def one(port, ctx):
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost" if ctx else None), 120)
        line = await asyncio.wait_for(reader.readline(), 120)
        if not (line.startswith(b"+OK") or line.startswith(b"220")):
            raise AssertionError(f"expected a greeting, got {line!r}")
        return writer

    async def run():
        ctx = ssl.create_default_context(cafile=cafile)
        report.put(None)  # ready: the start-up is not timed
        await asyncio.get_running_loop().run_in_executor(None, go.wait)
        before = cpu()
        writers = await asyncio.gather(*(one(port, ctx if tls else None)
                                         for port, tls, count in shares for _ in range(count)))
        report.put(cpu() - before)
        await asyncio.get_running_loop().run_in_executor(None, close.wait)
        for w in writers:
            w.close()
        # Done once every close has gone out.
        await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)
    asyncio.run(run())


class Crowd:
    """Connections opened at once by `processes` client processes and held
    until close(); the client processes end there."""

    def __init__(self, shares, cafile, processes):
        mp = multiprocessing.get_context("fork")
        self.report, self.go, self.close_event = mp.Queue(), mp.Event(), mp.Event()
        per_process = [[] for _ in range(processes)]
        for port, tls, count in shares:
            for i in range(processes):
                k = count // processes + (1 if i < count % processes else 0)
                if k:
                    per_process[i].append((port, tls, k))
        self.procs = [mp.Process(target=_crowd_client, args=(s, cafile, self.report, self.go, self.close_event))
                      for s in per_process if s]
        self.count = sum(c for _, _, c in shares)

    def open(self):
        """Opens them all; returns (seconds until all were greeted, the
        busiest client process's CPU ÷ wall)."""
        for p in self.procs:
            p.start()
        for _ in self.procs:
            self.report.get(timeout=120)
        start = time.monotonic()
        self.go.set()
        cpu = [self.report.get(timeout=300) for _ in self.procs]
        wall = time.monotonic() - start
        return wall, max(cpu) / wall

    def close(self):
        self.close_event.set()
        for p in self.procs:
            p.join(60)


def memory_rows(n, processes, server_cpus, settle):
    """A fresh Corvane: idle, then n POP3 and n SMTP connections over TLS
    held, then plain ones up to 2,500 in all, then all closed."""
    from fixtures.common import WorkDir
    from fixtures.tls import TestCA
    from load_clients import LoadServer, rss_kib

    def status(pid, key):
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

    def threads(pid):
        return status(pid, "Threads")

    def split(pid):
        """The resident memory's heap and stacks (anonymous) and mapped files, in MiB."""
        return f"anonymous {status(pid, 'RssAnon') / 1024:.1f} MiB, files {status(pid, 'RssFile') / 1024:.1f} MiB"

    preexec = None
    cpus = sorted(os.sched_getaffinity(0))
    if server_cpus:
        cpus = cpus[:server_cpus]
        preexec = lambda: os.sched_setaffinity(0, cpus)  # noqa: E731
    plain = max(0, (2500 - 2 * n) // 2)
    work = WorkDir(prefix="corvane-memory-bench-")
    crowds = []
    try:
        ca = TestCA(work.join("ca"))
        with LoadServer(users=1, pop3_connections=n + plain + 50, tls_ca=ca, preexec_fn=preexec) as server:
            pid = server.pid
            time.sleep(2)
            idle, idle_threads, idle_split = rss_kib(pid), threads(pid), split(pid)
            phases = [("pop3 tls", [(server.pop3_tls_port, True, n)]),
                      ("smtp tls", [(server.cfg["smtp"]["ssl_port"], True, n)]),
                      ("plain", [(server.pop3_port, False, plain), (server.smtp_port, False, plain)])]
            rss, opened = {"idle": idle}, {}
            for name, shares in phases:
                crowd = Crowd(shares, ca.ca_cert, processes)
                crowds.append(crowd)
                opened[name] = crowd.open()
                time.sleep(HELD_IDLE)
                rss[name] = rss_kib(pid)
            held = sum(c.count for c in crowds)
            peak_threads = threads(pid)
            for crowd in crowds:
                crowd.close()
            crowds = []
            closed_at = time.monotonic()
            time.sleep(1)
            rss["after 1 s"] = rss_kib(pid)
            time.sleep(max(0.0, settle - (time.monotonic() - closed_at)))
            rss["after"], after_split = rss_kib(pid), split(pid)
            alive = server.cv.proc.poll() is None
    finally:
        for crowd in crowds:
            crowd.close()
        work.cleanup()
    mib = lambda kib: round(kib / 1024, 1)  # noqa: E731
    busiest = max(share for _, share in opened.values())
    where = f"Corvane on {len(cpus)} CPUs"
    return [
        {"name": "Memory: Corvane RSS idle, before any connection", "value": mib(idle), "unit": "MiB",
         "note": f"{where}; {idle_threads} threads; {idle_split}"},
        {"name": "Memory per idle POP3 TLS connection (995)", "value": round((rss["pop3 tls"] - idle) / n, 1),
         "unit": "KiB", "note": f"{n} held {HELD_IDLE:g} s after the handshake and greeting; RSS growth / connections, "
                 "fresh process"},
        {"name": "Memory per idle SMTP TLS connection (465)",
         "value": round((rss["smtp tls"] - rss["pop3 tls"]) / n, 1), "unit": "KiB",
         "note": f"{n} held {HELD_IDLE:g} s after the handshake and greeting, beside the POP3 ones"},
        {"name": f"Memory: Corvane RSS, {held} connections held", "value": mib(rss["plain"]), "unit": "MiB",
         "note": f"{n} + {n} over TLS, {plain} + {plain} plain; {peak_threads} threads"},
        {"name": "Memory: Corvane RSS 1 s after they all closed", "value": mib(rss["after 1 s"]), "unit": "MiB",
         "note": ""},
        {"name": f"Memory: Corvane RSS {settle:g} s after they all closed", "value": mib(rss["after"]), "unit": "MiB",
         "note": f"{rss['after'] / idle:.2f} x idle; goal within 1.5 x; {after_split}"
                 + ("" if alive else "; corvane ENDED during the run")},
        {"name": f"Memory bench: open {n} POP3 TLS connections at once", "value": round(n / opened["pop3 tls"][0]),
         "unit": "connections/s", "note": f"{where}; handshake and greeting"},
        {"name": f"Memory bench: open {n} SMTP TLS connections at once", "value": round(n / opened["smtp tls"][0]),
         "unit": "connections/s", "note": f"{where}; handshake and greeting, the POP3 ones held"},
        {"name": "Memory bench: busiest client process's CPU ÷ wall while opening", "value": round(busiest, 2),
         "unit": "", "note": f"{processes} client processes; near 1 the clients bound the opening"},
    ]


def main():
    opts = parse_args()
    os.environ["CORVANE_BIN"] = os.path.abspath(opts.corvane)
    os.environ.setdefault("CORVANE_SOURCE_DIR", ROOT)
    # The fixtures read CORVANE_BIN when they are imported.
    from fixtures.open_files import raise_open_file_limit
    from load_clients import LoadRun, LoadServer

    n = opts.connections
    # The client processes fork from here and inherit the limit.
    files = max(2 * n, 2500, opts.tls_connections) + 100
    if not raise_open_file_limit(files):
        sys.exit(f"load_bench: this process may not open {files} files; lower --connections")
    title = f"Load: {n} POP3 + {n} SMTP connections on 127.0.0.1 ({len(os.sched_getaffinity(0))} CPUs)"
    if opts.only_memory:
        report_rows(title, memory_rows(n, opts.tls_clients, opts.server_cpus, opts.settle), opts.json, [])
        return 0
    with LoadServer(users=4, pop3_connections=n + 50, hash_fn=cost12_hash) as server:
        run = asyncio.run(LoadRun().run(server, n, n, opts.logins))
        alive = server.cv.proc.poll() is None
        log = server.cv.stdout()
    errors = sum(1 for line in log.splitlines() if " ERROR " in line and "session error" in line)

    pop3_kib, smtp_kib = run.per_connection_kib(n, n)
    mib = lambda kib: round(kib / 1024, 1)  # noqa: E731
    rows = [
        {"name": "POP3 connections held at once", "value": n, "unit": "connections",
         "note": "each greeted while all are open; then each served a conversation"},
        {"name": "SMTP connections held at once", "value": n, "unit": "connections",
         "note": "held together with the POP3 ones"},
        {"name": "Corvane RSS, no connection", "value": mib(run.rss["before"]), "unit": "MiB", "note": ""},
        {"name": f"Corvane RSS, {n} POP3 + {n} SMTP connections held", "value": mib(run.rss["both held"]),
         "unit": "MiB", "note": ""},
        {"name": "Memory per idle POP3 connection", "value": round(pop3_kib, 1), "unit": "KiB",
         "note": "RSS growth / connections"},
        {"name": "Memory per idle SMTP connection", "value": round(smtp_kib, 1), "unit": "KiB",
         "note": "RSS growth / connections; includes the line reader's 4 KiB read buffer"},
        {"name": f"Open and greet {n} POP3 connections", "value": round(run.times["pop3 held"], 2), "unit": "s",
         "note": "all at once from one asyncio client"},
        {"name": f"Open and greet {n} SMTP connections", "value": round(run.times["smtp held"], 2), "unit": "s",
         "note": "all at once, with the POP3 ones held"},
        {"name": f"Serve {2 * n} short conversations", "value": round(run.times["served"], 2), "unit": "s",
         "note": f"{opts.logins} POP3 and {opts.logins} SMTP log-ins with bcrypt cost 12 among them"},
        {"name": "Session errors logged", "value": errors, "unit": "lines",
         "note": "corvane still running" if alive else "corvane ENDED during the run"},
    ]

    comparisons = []
    if not opts.no_dovecot:
        try:
            tls, comparisons = tls_rows(opts.tls_connections, opts.tls_clients, opts.pairs)
            rows += tls
        except Exception as e:  # a benchmark never fails the build for a missing peer
            rows.append({"name": "POP3 TLS comparison with Dovecot", "value": 0, "unit": "",
                         "note": f"not run: {e}"})

    rows += memory_rows(n, opts.tls_clients, opts.server_cpus, opts.settle)
    report_rows(title, rows, opts.json, comparisons)
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
