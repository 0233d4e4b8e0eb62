#!/usr/bin/python3
"""Connections held at once and memory per idle connection of the real
`corvane` on 127.0.0.1.

1,000 POP3 and 1,000 SMTP connections (plain TCP) are opened and held; each
reads its greeting, so the server has accepted and served every one at the
same time. Corvane's resident memory is read before, with the POP3
connections held and with both held. Then every connection runs one short
conversation concurrently (a few log in, with bcrypt hashes of cost 12 as
the system stores them; the rest are refused at USER or at DATA), and QUIT.
Beside it, Corvane and Dovecot each hold 1,000 idle POP3 connections over
implicit TLS (the same test certificate), and their memory per connection is
compared.

    /usr/bin/python3 bench/load_bench.py [--corvane build/corvane]
        [--connections 1000] [--logins 8] [--json rows.json] [--no-dovecot]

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
    p.add_argument("--pairs", type=int, default=int(os.environ.get("BENCH_PAIRS", "3")),
                   help="interleaved pairs of the TLS comparison")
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
        time.sleep(0.5)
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
    from pairs import comparison, interleaved, side, summary

    work = WorkDir(prefix="corvane-load-bench-")
    figures = {"Corvane": [], "Dovecot": []}
    try:
        ca = TestCA(work.join("ca"))
        with LoadServer(users=1, pop3_connections=n + 50, tls_ca=ca) as server, \
                Dovecot(ca, users={"desk@corvane.test": "pw"}, pop3=True) as dc:
            def run(who, port, rss):
                def once():
                    kib, seconds, cpu = hold_tls(port, n, ca.ca_cert, rss, processes)
                    figures[who].append((kib, seconds, cpu))
                    return n / seconds
                return once
            runs = interleaved({"Corvane": run("Corvane", server.pop3_tls_port, lambda: rss_kib(server.pid)),
                                "Dovecot": run("Dovecot", dc.pop3s_port, lambda: tree_rss_kib(dc.proc.pid))},
                               pairs)
    finally:
        work.cleanup()
    kib = {who: summary([f[0] for f in v])["median"] for who, v in figures.items()}
    busiest = {who: max(f[2] / f[1] for f in v) for who, v in figures.items()}
    ratio = kib["Corvane"] / kib["Dovecot"] if kib["Dovecot"] > 0 else float("nan")
    opening = comparison(
        f"Open {n} POP3 TLS connections at once (handshake and greeting), {processes} client processes",
        side("Corvane", runs["Corvane"], "connections/s"),
        side("Dovecot", runs["Dovecot"], "connections/s", note="pop3-login with service_count = 0"),
        "the servers' handshakes (the busiest client process used at most "
        f"{max(busiest.values()):.2f} of its wall time)")
    rows = [
        {"name": "Memory per idle POP3 TLS connection, Corvane", "value": round(kib["Corvane"], 1), "unit": "KiB",
         "note": f"{n} held after the handshake and greeting; median of {pairs}"},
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


def main():
    opts = parse_args()
    os.environ["CORVANE_BIN"] = os.path.abspath(opts.corvane)
    os.environ.setdefault("CORVANE_SOURCE_DIR", ROOT)
    # The fixtures read CORVANE_BIN when they are imported.
    from fixtures.open_files import raise_open_file_limit
    from load_clients import LoadRun, LoadServer

    n = opts.connections
    if not raise_open_file_limit(2 * n + 100):
        sys.exit(f"load_bench: this process may not open {2 * n + 100} files; lower --connections")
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
         "note": "RSS growth / connections; includes the 16 KiB line-reader buffer"},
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
            tls, comparisons = tls_rows(n, opts.tls_clients, opts.pairs)
            rows += tls
        except Exception as e:  # a benchmark never fails the build for a missing peer
            rows.append({"name": "POP3 TLS comparison with Dovecot", "value": 0, "unit": "",
                         "note": f"not run: {e}"})

    report_rows(f"Load: {n} POP3 + {n} SMTP connections on 127.0.0.1 ({len(os.sched_getaffinity(0))} CPUs)", rows,
                opts.json, comparisons)
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
