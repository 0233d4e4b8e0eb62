#!/usr/bin/python3
"""POP3 retrieval: Corvane beside Dovecot at its best, in the same run.

One employee's mailbox holds 1,000 mails of about 20 KB. N parallel clients
(bench/pop3_client.c, one process each, on the client cores) log in and LIST
before a barrier; the timed phase is every client's RETR of every message
(each after the previous reply) and QUIT. Plain text and implicit TLS, at
4 and 16 connections (--connections). Dovecot serves the same messages from
a Maildir in its high-performance set-up (one kept pop3 process per
connection, login processes serving many connections, one per server core;
see harness.BestDovecot), with a bcrypt hash of the same cost as Corvane's.
Servers run on the server cores, clients on the client cores (harness.py).
Each case runs as interleaved pairs (Corvane, [the baseline build,] Dovecot;
--pairs, 3): printed are the median messages per second with the spread, the
median of the per-pair ratios and, from /proc/<pid>/stat over the timed
phase, the CPU cores each server tree and the clients used, which say what
bounds the row.

    /usr/bin/python3 bench/pop3_bench.py [--corvane build/corvane] [--connections 4,16] [--messages 1000]
        [--pairs 3] [--json FILE]

Every server gets one untimed pass first (Dovecot builds its index, Corvane
marks the mails read), so those rows compare serving read mail. Then the
first download: the same mails all unread again (Corvane: is_read = 0;
Dovecot: \\Seen removed), one connection, beside Corvane's repeat download
and Dovecot's first download. With CORVANE_BASELINE_BIN a second Corvane
build runs beside the current one in every case.
"""

import argparse
import warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt
import multiprocessing
import multiprocessing.pool
import os
import random
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from fixtures import common  # noqa: E402
from fixtures.common import WorkDir, test_config  # noqa: E402
from fixtures.tls import TestCA  # noqa: E402
from harness import (CLIENT_CPUS, SERVER_CPUS, BestDovecot, BinCorvane, barrier_run, bound_text,  # noqa: E402
                     build_helpers, corvane_builds, median_shares, on_cpus, shares)
from pairs import PAIRS, comparison, interleaved, side, spread_text  # noqa: E402
from peak_rss import TreeSampler, vm_hwm_kib, write_figures  # noqa: E402

USER = "desk"
PASSWORD = "bench password"
TERMINATOR = b"\r\n.\r\n"


def make_mail(i, size=20_000):
    rnd = random.Random(i)
    head = (f"From: Sender {i} <sender{i}@example.com>\r\nTo: Desk <desk@corvane.example>\r\n"
            f"Subject: benchmark mail {i}\r\nMessage-ID: <bench{i}@example.com>\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n")
    lines = []
    total = len(head)
    while total < size:
        line = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz     ") for _ in range(72))
        if rnd.random() < 0.02:
            line = "." + line  # stuffed on the wire
        lines.append(line)
        total += len(line) + 2
    return (head + "\r\n".join(lines) + "\r\n").encode()


def logged_in(port, then=b"", timeout=30):
    """A connection that has logged in, `then` sent right behind the PASS;
    returns the socket and its reader."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    f = s.makefile("rb")
    f.readline()
    s.sendall(f"USER {USER}\r\nPASS {PASSWORD}\r\n".encode() + then)
    f.readline()
    if not f.readline().startswith(b"+OK"):
        s.close()
        raise RuntimeError("log-in refused")
    return s, f


def log_in_loop(args):
    """Logs in and out again and again until the deadline; returns the count."""
    port, deadline = args
    count = 0
    while time.monotonic() < deadline:
        s, f = logged_in(port)
        with s:
            s.sendall(b"QUIT\r\n")
            f.readline()
        count += 1
    return count


def retrieval(client, port, cafile, clients, server_pid, share_list):
    """One timed run: `clients` C client processes log in (before the
    barrier), then each RETRs every message; returns messages/s and adds the
    CPU shares of the run to `share_list`."""
    argv = [client, "127.0.0.1", str(port), USER, PASSWORD] + ([cafile] if cafile else [])
    run = barrier_run([argv] * clients, {"server": server_pid})
    share_list.append(shares(run, ["server"]))
    return sum(int(line[0]) for line in run["lines"]) / run["wall"]


def untimed_pass(client, port, cafile):
    retrieval(client, port, cafile, 1, None, [])


ROLES = {"server": ("server", len(SERVER_CPUS)), "clients": ("clients", len(CLIENT_CPUS))}


def bound_of(named_shares):
    """ "Corvane: ...; Dovecot: ..." from the median shares of each side."""
    return "; ".join(f"{name}: {bound_text(median_shares(s), ROLES)}" for name, s in named_shares.items() if s)


def client_rows(title, named_shares):
    return [{"name": f"{title}: busiest client process's CPU ÷ wall, beside {name}",
             "value": round(max(x["busiest client"] for x in s), 2), "unit": "",
             "note": "the largest of the runs; near 1 a client bounds the run"}
            for name, s in named_shares.items() if s]


def mark_unread(cv, dc):
    """Every mail unread again on both servers (untimed)."""
    if cv is not None:
        cv.db.execute("UPDATE inbox SET is_read = 0")
    if dc is not None:
        dc.doveadm("flags", "remove", "-u", USER, "\\Seen", "mailbox", "INBOX", "ALL")


def wait_all_read(cv, label):
    deadline = time.monotonic() + 5
    while True:
        unread = cv.db.query("SELECT COUNT(*) AS n FROM inbox WHERE is_read = 0")[0]["n"]
        if not unread:
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"{label}: {unread} mails still unread after the first download")
        time.sleep(0.1)


def first_download(client, cvs, dc, opts, size):
    """The first download of new mail on one plain connection, beside a
    repeat download of the same mails and beside Dovecot's first download:
    before each first run every mail is made unread again (untimed), so that
    each RETR has a read mark to write (Dovecot: its \\Seen flag)."""
    named_shares, sides = {}, {}

    def first(label, cv):
        def run():
            mark_unread(cv, None)
            value = retrieval(client, cv.cfg["pop3"]["port"], None, 1, cv.proc.pid,
                              named_shares.setdefault(f"{label} first", []))
            wait_all_read(cv, label)
            return value
        return run

    for label, cv in cvs.items():
        sides[f"{label} first"] = first(label, cv)
        sides[f"{label} repeat"] = (lambda cv=cv, label=label: retrieval(
            client, cv.cfg["pop3"]["port"], None, 1, cv.proc.pid, named_shares.setdefault(f"{label} repeat", [])))

    def dovecot_first():
        mark_unread(None, dc)
        return retrieval(client, dc.pop3_port, None, 1, dc.proc.pid, named_shares.setdefault("Dovecot first", []))

    sides["Dovecot first"] = dovecot_first
    runs = interleaved(sides, opts.pairs)
    what = f"first download of {opts.messages} unread mails × {size / 1000:.0f} KB, 1 connection, plain"
    made = {name: side(name, values, "messages/s") for name, values in runs.items()}
    made["Dovecot first"]["note"] = ("first download: RETR sets \\Seen; one kept pop3 process per connection "
                                     "(client_limit = 1, service_count = 0)")
    out = []
    for label in cvs:
        f, r = f"{label} first", f"{label} repeat"
        out.append(comparison(f"POP3 RETR, {what}, {label} beside its repeat download", made[f], made[r],
                              bound_of({f: named_shares[f], r: named_shares[r]})))
        out.append(comparison(f"POP3 RETR, {what}, {label} beside Dovecot's first download", made[f],
                              made["Dovecot first"],
                              bound_of({f: named_shares[f], "Dovecot first": named_shares["Dovecot first"]})))
    if "Corvane baseline" in cvs:
        out.append(comparison(f"POP3 RETR, {what}: this build ÷ the baseline", made["Corvane first"],
                              made["Corvane baseline first"], "see the rows above"))
    print(f"POP3 {what} (median, spread):")
    for name, s_ in made.items():
        print(f"  {name:<26} {spread_text(s_)} messages/s")
    for c in out:
        print(f"  {c['title']}: ratio {c['ratio']:.2f} ({c['ratio_low']:.2f}–{c['ratio_high']:.2f})")
    return out, client_rows(f"POP3 {what}", named_shares)


BIG_MAIL_MIB = 25
BIG_RETRS = 4


def retr_whole(port, number):
    """Logs in, RETRs one message and reads its reply to the end; returns its bytes."""
    s, f = logged_in(port, f"RETR {number}\r\n".encode(), timeout=120)
    with s:
        if not f.readline().startswith(b"+OK"):
            raise RuntimeError("RETR refused")
        got, tail = 0, b""
        while not tail.endswith(TERMINATOR):
            chunk = f.read1(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed inside the RETR reply")
            got += len(chunk)
            tail = (tail + chunk)[-len(TERMINATOR):]
        s.sendall(b"QUIT\r\n")
        return got


def big_retr_memory(work, hide):
    """RSS growth of a Corvane of its own while four connections at once
    RETR a 25 MiB mail of empty lines, beyond its idle figure: sampled every
    10 ms, after one untimed RETR has brought the file into the page cache."""
    cfg = test_config(system={"hide_external_addresses": hide})
    cv = BinCorvane(common.CORVANE_BIN, cfg)
    try:
        cv.prepare()
        cheap = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))
        desk = cv.db.execute("INSERT INTO employees (username, password_hash) VALUES (?, ?)", USER, cheap)
        rel = "emails/big.eml"
        os.makedirs(os.path.join(cv.workdir, "emails"), exist_ok=True)
        with open(os.path.join(cv.workdir, rel), "wb") as f:
            f.write(b"From: Ann <ann@example.com>\r\nSubject: empty lines\r\n\r\n")
            f.write(b"\r\n" * (BIG_MAIL_MIB << 19))
        cv.db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, file_path, received_at,"
                      " pop3_uid) VALUES ('<big@example.com>', ?, 'a', 'b', ?, '2026-12-15 10:00:00', 1)", desk, rel)
        cv.start()
        common.wait_for_port(cfg["pop3"]["port"], proc=cv.proc)
        port = cfg["pop3"]["port"]
        retr_whole(port, 1)
        time.sleep(1)
        idle = _vm_rss_kib(cv.proc.pid)
        sampler = TreeSampler(cv.proc.pid, interval=0.01)
        with sampler, multiprocessing.pool.ThreadPool(BIG_RETRS) as pool:
            pool.map(lambda _: retr_whole(port, 1), range(BIG_RETRS))
        growth = max(0, sampler.peak_kib - idle)
        row = {"name": f"POP3 RETR of a {BIG_MAIL_MIB} MiB mail of empty lines, {BIG_RETRS} at once"
                       f"{', hiding on' if hide else ''}: RSS growth per connection beyond idle",
               "value": round(growth / BIG_RETRS / 1024, 2), "unit": "MiB",
               "note": f"idle {idle / 1024:.1f} MiB, peak {sampler.peak_kib / 1024:.1f} MiB (VmRSS every 10 ms); "
                       "goal at most 4 MiB"}
        print(f"{row['name']}: {row['value']} MiB ({row['note']})")
        return row
    finally:
        cv.__exit__(None, None, None)


def _vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def corvane_with_mails(binary, ca, mails):
    """A running Corvane of `binary` with the mails as its store keeps them
    and one employee's rows (bcrypt cost 4, as Dovecot's hash)."""
    cfg = test_config(pop3={"enable_tls": True, "ssl_cert_path": ca.server_cert,
                            "ssl_key_path": ca.server_key, "max_connections": 1000},
                      system={"enable_ssl": True})
    cv = BinCorvane(binary, cfg)
    cv.prepare()
    desk = cv.db.execute("INSERT INTO employees (username, password_hash) VALUES (?, ?)", USER, CHEAP)
    os.makedirs(os.path.join(cv.workdir, "emails", "bench"), exist_ok=True)
    with cv.db.connect() as conn:
        for i, data in enumerate(mails, start=1):
            rel = f"emails/bench/{i}.eml"
            with open(os.path.join(cv.workdir, rel), "wb") as f:
                f.write(data)
            conn.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, file_path, received_at,"
                         " pop3_uid) VALUES (?, ?, 'a', 'b', ?, '2026-12-15 10:00:00', ?)",
                         (f"<bench{i}@example.com>", desk, rel, i))
    cv.start()
    common.wait_for_port(cfg["pop3"]["tls_port"], proc=cv.proc)
    cv.desk = desk
    return cv


CHEAP = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corvane", default=os.environ.get("CORVANE_BIN", os.path.join(ROOT, "build", "corvane")))
    ap.add_argument("--connections", default="4,16", help="comma-separated connection counts")
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--pairs", type=int, default=PAIRS)
    ap.add_argument("--login-seconds", type=float, default=5.0)
    ap.add_argument("--skip-extras", action="store_true", help="no log-in rate and big-mail memory rows")
    ap.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    opts = ap.parse_args()
    common.CORVANE_BIN = opts.corvane
    counts = [int(x) for x in opts.connections.split(",")]
    os.sched_setaffinity(0, CLIENT_CPUS)  # this process hands out the work beside the clients

    work = WorkDir(prefix="corvane-bench-")
    ca = TestCA(work.join("ca"))
    mails = [make_mail(i) for i in range(opts.messages)]
    cvs, dc = {}, None
    try:
        client = build_helpers(work.path)["pop3_client"]
        for label, binary in corvane_builds(opts.corvane):
            cvs[label] = corvane_with_mails(binary, ca, mails)

        # Dovecot: the same messages in a Maildir, the same bcrypt cost.
        dc = BestDovecot(ca, users={"nobody-here": "unused"}, hashes={USER: "{BLF-CRYPT}" + CHEAP}, pop3=True,
                         plaintext=True, connections=max(counts))
        new = os.path.join(dc.folder, "home", USER, "Maildir", "new")
        owner = os.stat(new)
        for i, data in enumerate(mails, start=1):
            path = os.path.join(new, f"{1700000000 + i}.M{i}P1.bench")
            with open(path, "wb") as f:
                f.write(data)
            os.chown(path, owner.st_uid, owner.st_gid)
        dc.start()

        size = sum(len(m) for m in mails) / len(mails)
        transports = {"plain": ("port", dc.pop3_port, None), "TLS": ("tls_port", dc.pop3s_port, ca.ca_cert)}
        comparisons, rows = [], []
        dc_mem = TreeSampler(dc.proc.pid)
        with dc_mem:
            for transport, (key, dc_port, cafile) in transports.items():
                for cv in cvs.values():  # untimed first pass: Corvane marks the mails read
                    untimed_pass(client, cv.cfg["pop3"][key], cafile)
                untimed_pass(client, dc_port, cafile)  # Dovecot builds its index
                for n in counts:
                    named_shares = {}

                    def run_of(name, port, pid):
                        return lambda: retrieval(client, port, cafile, n, pid, named_shares.setdefault(name, []))

                    sides = {label: run_of(label, cv.cfg["pop3"][key], cv.proc.pid) for label, cv in cvs.items()}
                    sides["Dovecot"] = run_of("Dovecot", dc_port, dc.proc.pid)
                    runs = interleaved(sides, opts.pairs)
                    title = (f"POP3 RETR of read mail, {n} connections × {opts.messages} × {size / 1000:.0f} KB, "
                             f"{transport}")
                    dc_side = side("Dovecot", runs["Dovecot"], "messages/s", peak_rss_kib=dc_mem.peak_kib,
                                   peak_pss_kib=dc_mem.peak_pss_kib, rss_method=dc_mem.method(),
                                   note="one kept pop3 process per connection (client_limit = 1, service_count = 0, "
                                        "process_min_avail = connections), login processes with service_count = 0 "
                                        "one per server core; Maildir; bcrypt cost 4 as Corvane")
                    made = {}
                    for label, cv in cvs.items():
                        made[label] = side(label, runs[label], "messages/s", peak_rss_kib=vm_hwm_kib(cv.proc.pid),
                                           rss_method="VmHWM")
                        comparisons.append(comparison(
                            title + ("" if label == "Corvane" else f" ({label})"), made[label], dc_side,
                            bound_of({label: named_shares[label], "Dovecot": named_shares["Dovecot"]})))
                    if "Corvane baseline" in made:
                        comparisons.append(comparison(f"{title}: this build ÷ the baseline", made["Corvane"],
                                                      made["Corvane baseline"], "see the rows above"))
                    rows += client_rows(title, named_shares)
                    print(f"{title}, {opts.pairs} interleaved pairs (median, spread):")
                    for name, s_ in [*made.items(), ("Dovecot", dc_side)]:
                        print(f"  {name:<17} {spread_text(s_)} messages/s")
                    for c in comparisons[-len(made) - ("Corvane baseline" in made):]:
                        print(f"  {c['title']}: {c['ratio']:.2f} ({c['ratio_low']:.2f}–{c['ratio_high']:.2f}); "
                              f"{c['bound']}")
            first_rows, first_clients = first_download(client, cvs, dc, opts, size)
            comparisons += first_rows
            rows += first_clients

        if not opts.skip_extras:
            # Log-in rate with the stored hash at the production cost.
            cv = cvs["Corvane"]
            strong = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))
            cv.db.execute("UPDATE employees SET password_hash = ? WHERE id = ?", strong, cv.desk)
            workers = 16
            with on_cpus(CLIENT_CPUS), multiprocessing.Pool(workers) as pool:
                start = time.monotonic()
                deadline = start + opts.login_seconds
                total = sum(pool.map(log_in_loop, [(cv.cfg["pop3"]["port"], deadline)] * workers))
                elapsed = time.monotonic() - start
            print(f"Log-in rate, bcrypt cost 12, {workers} clients: {total / elapsed:.1f} log-ins/s")
            rows.append({"name": "POP3 log-in rate, bcrypt cost 12 (Corvane)", "value": round(total / elapsed, 1),
                         "unit": "log-ins/s", "note": f"{workers} clients; server on {len(SERVER_CPUS)} cores; "
                                                      "bound by bcrypt"})
            rows += [big_retr_memory(work, hide) for hide in (False, True)]
        if opts.json:
            write_figures(opts.json, "pop3", "POP3 retrieval", None, None, rows,
                          {"messages": opts.messages, "connections": counts, "pairs": opts.pairs}, comparisons)
    finally:
        if dc is not None:
            dc.__exit__(None, None, None)
        for cv in cvs.values():
            cv.__exit__(None, None, None)
        work.cleanup()


if __name__ == "__main__":
    main()
