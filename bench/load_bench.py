#!/usr/bin/python3
"""Connections held at once and memory per idle connection of the real
`corvane` on 127.0.0.1.

1,000 POP3 and 1,000 SMTP connections (plain TCP) are opened and held; each
reads its greeting, so the server has accepted and served every one at the
same time. Corvane's resident memory is read before, with the POP3
connections held and with both held. Then every connection runs one short
conversation concurrently (a few log in, with bcrypt hashes of cost 12 as
the system stores them; the rest are refused at USER or at DATA), and QUIT.

    /usr/bin/python3 bench/load_bench.py [--corvane build/corvane]
        [--connections 1000] [--logins 8] [--json rows.json]

Printed: a summary table; with --json the same rows as
{"rows": [{"name", "value", "unit", "note"}, ...]}.
"""

import argparse
import asyncio
import json
import os
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))


def cost12_hash(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corvane", default=os.environ.get("CORVANE_BIN") or os.path.join(ROOT, "build", "corvane"))
    p.add_argument("--connections", type=int, default=1000, help="connections of each protocol held at once")
    p.add_argument("--logins", type=int, default=8, help="conversations of each protocol that log in")
    p.add_argument("--json", metavar="PATH", help="write the rows as JSON to PATH")
    return p.parse_args()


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

    width = max(len(r["name"]) for r in rows)
    print(f"Load: {n} POP3 + {n} SMTP connections on 127.0.0.1 ({len(os.sched_getaffinity(0))} CPUs)")
    for r in rows:
        note = f"  ({r['note']})" if r["note"] else ""
        print(f"  {r['name']:<{width}}  {r['value']:>10} {r['unit']}{note}")
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as f:
            json.dump({"rows": rows}, f, indent=2)
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
