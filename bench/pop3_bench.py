#!/usr/bin/python3
"""POP3 retrieval and log-in rates: Corvane beside Dovecot in the same run.

One employee's mailbox holds 1,000 mails of about 20 KB. N parallel clients
each log in, LIST, RETR every message (each after the previous reply) and
QUIT, in plain text and over implicit TLS on both servers (the same test CA).
Each client is a process of its own running bench/pop3_client.c, built here
with the system's C compiler, so that the clients cost little beside the
servers. Dovecot serves the same
messages from a Maildir, with kept processes (service_count = 0). Each
transport runs as interleaved pairs (Corvane, Dovecot, ...; --pairs, 3):
printed are the median messages per second of each server with the spread,
the median of the per-pair ratios, the clients' CPU time beside the wall
time, the peak RSS of both (Corvane: VmHWM of its one process; Dovecot: the
largest sum of VmRSS over its master and all its processes, sampled every
100 ms while it serves), and Corvane's log-in rate with a bcrypt hash of
cost 12.

    /usr/bin/python3 bench/pop3_bench.py [--corvane build/corvane] [--clients 4] [--messages 1000]
        [--pairs 3] [--json FILE]

Both servers get one untimed pass first (Dovecot builds its index, Corvane
marks the mails read), so the timed passes compare serving alone. Then the
first download of the same mails, all unread again, on one connection
beside a repeat download of them (Corvane alone).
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
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from fixtures import common  # noqa: E402
from fixtures.common import Corvane, WorkDir, test_config  # noqa: E402
from fixtures.dovecot import Dovecot  # noqa: E402
from fixtures.tls import TestCA  # noqa: E402
from pairs import PAIRS, ClientClock, comparison, interleaved, side, spread_text  # noqa: E402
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


def build_client(folder):
    """The C client (bench/pop3_client.c) built with the system's compiler."""
    out = os.path.join(folder, "pop3_client")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", out, os.path.join(HERE, "pop3_client.c"),
                    "-lssl", "-lcrypto"], check=True)
    return out


def start_client(client, port, cafile):
    """One client process: log in, LIST, RETR every message (each after the
    previous reply), QUIT. `cafile` None: plain text."""
    argv = [client, "127.0.0.1", str(port), USER, PASSWORD] + ([cafile] if cafile else [])
    return subprocess.Popen(argv, stdout=subprocess.PIPE)


def finish_client(proc):
    """Waits for a client process; returns its messages and bytes."""
    out, _ = proc.communicate(timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(f"POP3 client failed ({proc.returncode})")
    messages, got = out.split()
    return int(messages), int(got)


def fetch_all(client, port, cafile):
    return finish_client(start_client(client, port, cafile))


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


def timed_retrieval(client, port, cafile, clients, shares):
    """One run: every client process fetches the whole mailbox; returns
    messages/s and adds the clients' CPU share of the wall time to `shares`."""
    with ClientClock() as clock:
        start = time.monotonic()
        procs = [start_client(client, port, cafile) for _ in range(clients)]
        results = [finish_client(p) for p in procs]  # reaped here, so their CPU time is counted
        elapsed = time.monotonic() - start
    shares.append(clock.cpu / (elapsed * clients))
    return sum(r[0] for r in results) / elapsed


def first_download(client, cv, port, opts, size):
    """The first download of new mail beside a repeat one, on one plain
    connection: before each first run every mail is made unread again
    (untimed), so that each of its RETRs notes a read mark to write."""
    shares = {"first": [], "repeat": []}

    def first():
        cv.db.execute("UPDATE inbox SET is_read = 0")
        return timed_retrieval(client, port, None, 1, shares["first"])

    runs = interleaved({"first": first,
                        "repeat": lambda: timed_retrieval(client, port, None, 1, shares["repeat"])}, opts.pairs)
    unread = cv.db.query("SELECT COUNT(*) AS n FROM inbox WHERE is_read = 0")[0]["n"]
    if unread:
        raise RuntimeError(f"{unread} mails still unread after the first download")
    first_side = side("Corvane, first download", runs["first"], "messages/s")
    repeat_side = side("Corvane, repeat download", runs["repeat"], "messages/s")
    c = comparison(f"POP3 RETR, first download of {opts.messages} unread mails × {size / 1000:.0f} KB, "
                   "1 connection, plain, beside the repeat download", first_side, repeat_side,
                   "one connection's round trips; the read marks are written together")
    print(f"POP3 first download, {opts.messages} unread mails, 1 connection, plain (median, spread):")
    print(f"  first   {spread_text(first_side)} messages/s")
    print(f"  repeat  {spread_text(repeat_side)} messages/s")
    print(f"  ratio first/repeat {c['ratio']:.2f} ({c['ratio_low']:.2f}–{c['ratio_high']:.2f})")
    return c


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
    cv = Corvane(cfg)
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corvane", default=os.environ.get("CORVANE_BIN", os.path.join(ROOT, "build", "corvane")))
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--pairs", type=int, default=PAIRS)
    ap.add_argument("--login-seconds", type=float, default=5.0)
    ap.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    opts = ap.parse_args()
    common.CORVANE_BIN = opts.corvane

    work = WorkDir(prefix="corvane-bench-")
    ca = TestCA(work.join("ca"))
    mails = [make_mail(i) for i in range(opts.messages)]
    cv = dc = None
    try:
        client = build_client(work.path)
        # Corvane: the mails as the store keeps them, one employee's rows.
        cfg = test_config(pop3={"enable_tls": True, "ssl_cert_path": ca.server_cert,
                                "ssl_key_path": ca.server_key, "max_connections": 1000},
                          system={"enable_ssl": True})
        cv = Corvane(cfg)
        cv.prepare()
        cheap = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))
        desk = cv.db.execute("INSERT INTO employees (username, password_hash) VALUES (?, ?)", USER, cheap)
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

        # Dovecot: the same messages in a Maildir.
        dc = Dovecot(ca, users={USER: PASSWORD}, pop3=True, plaintext=True)
        new = os.path.join(dc.folder, "home", USER, "Maildir", "new")
        owner = os.stat(new)
        for i, data in enumerate(mails, start=1):
            path = os.path.join(new, f"{1700000000 + i}.M{i}P1.bench")
            with open(path, "wb") as f:
                f.write(data)
            os.chown(path, owner.st_uid, owner.st_gid)
        dc.start()

        size = sum(len(m) for m in mails) / len(mails)
        transports = {"plain": (cfg["pop3"]["port"], dc.pop3_port, None),
                      "TLS": (cfg["pop3"]["tls_port"], dc.pop3s_port, ca.ca_cert)}
        comparisons, client_rows = [], []
        dc_mem = TreeSampler(dc.proc.pid)
        with dc_mem:
            for transport, (cv_port, dc_port, cafile) in transports.items():
                for port in (cv_port, dc_port):  # untimed first pass
                    fetch_all(client, port, cafile)
                shares = {"Corvane": [], "Dovecot": []}
                runs = interleaved(
                    {"Corvane": lambda: timed_retrieval(client, cv_port, cafile, opts.clients, shares["Corvane"]),
                     "Dovecot": lambda: timed_retrieval(client, dc_port, cafile, opts.clients, shares["Dovecot"])},
                    opts.pairs)
                rss = vm_hwm_kib(cv.proc.pid)
                cv_side = side("Corvane", runs["Corvane"], "messages/s", peak_rss_kib=rss, rss_method="VmHWM")
                dc_side = side("Dovecot", runs["Dovecot"], "messages/s", peak_rss_kib=dc_mem.peak_kib,
                               peak_pss_kib=dc_mem.peak_pss_kib, rss_method=dc_mem.method(),
                               note="kept processes (service_count = 0), Maildir")
                comparisons.append(comparison(
                    f"POP3 RETR, {opts.clients} connections × {opts.messages} × {size / 1000:.0f} KB, {transport}",
                    cv_side, dc_side,
                    "the servers' CPU per RETR (both share the CPUs with the clients)"))
                for who, values in shares.items():
                    client_rows.append({"name": f"POP3 RETR {transport}: client CPU ÷ wall per client process, "
                                                f"beside {who}", "value": round(max(values), 2), "unit": "",
                                        "note": "the largest of the runs; near 1 the client processes bound "
                                                "the run, well below 1 they did not"})
                c = comparisons[-1]
                print(f"POP3 RETR, {transport}, {opts.messages} mails of {size / 1000:.1f} KB, {opts.clients} "
                      f"clients, {opts.pairs} interleaved pairs (median, spread):")
                print(f"  Corvane  {spread_text(cv_side)} messages/s")
                print(f"  Dovecot  {spread_text(dc_side)} messages/s")
                print(f"  ratio Corvane/Dovecot {c['ratio']:.2f} ({c['ratio_low']:.2f}–{c['ratio_high']:.2f});"
                      f" client CPU/wall {max(shares['Corvane']):.2f} / {max(shares['Dovecot']):.2f}")
        comparisons.append(first_download(client, cv, cfg["pop3"]["port"], opts, size))
        print(f"  Corvane peak RSS {vm_hwm_kib(cv.proc.pid) / 1024:.1f} MiB")
        print(f"  Dovecot peak RSS {dc_mem.peak_kib / 1024:.1f} MiB (sum over {dc_mem.peak_processes} processes)")

        # Log-in rate with the stored hash at the production cost.
        strong = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))
        cv.db.execute("UPDATE employees SET password_hash = ? WHERE id = ?", strong, desk)
        workers = 2 * (os.cpu_count() or 2)
        with multiprocessing.Pool(workers) as pool:
            start = time.monotonic()
            deadline = start + opts.login_seconds
            total = sum(pool.map(log_in_loop, [(cfg["pop3"]["port"], deadline)] * workers))
            elapsed = time.monotonic() - start
        print(f"Log-in rate, bcrypt cost 12, {workers} clients: {total / elapsed:.1f} log-ins/s"
              f" ({total / elapsed / (os.cpu_count() or 1):.2f} per core)")
        memory_rows = [big_retr_memory(work, hide) for hide in (False, True)]
        if opts.json:
            write_figures(
                opts.json, "pop3", "POP3 retrieval", None, None,
                [{"name": "POP3 log-in rate, bcrypt cost 12 (Corvane)", "value": round(total / elapsed, 1),
                  "unit": "log-ins/s", "note": f"{workers} clients, {len(os.sched_getaffinity(0))} CPUs usable; "
                                               "bound by bcrypt"}] + client_rows + memory_rows,
                {"messages": opts.messages, "clients": opts.clients, "pairs": opts.pairs}, comparisons)
    finally:
        if dc is not None:
            dc.__exit__(None, None, None)
        if cv is not None:
            cv.__exit__(None, None, None)
        work.cleanup()


if __name__ == "__main__":
    main()
