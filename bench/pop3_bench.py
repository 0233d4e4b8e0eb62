#!/usr/bin/python3
"""POP3 retrieval and log-in rates: Corvane beside Dovecot in the same run.

One employee's mailbox holds 1,000 mails of about 20 KB. N parallel clients
each log in, LIST, RETR every message and QUIT, in plain text and over
implicit TLS on both servers (the same test CA). Dovecot serves the same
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
marks the mails read), so the timed passes compare serving alone.
"""

import argparse
import warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt
import multiprocessing
import os
import random
import socket
import ssl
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


class Conversation:
    def __init__(self, port, cafile):
        """`cafile` None: plain text."""
        raw = socket.create_connection(("127.0.0.1", port), timeout=60)
        if cafile is None:
            self.sock = raw
        else:
            ctx = ssl.create_default_context(cafile=cafile)
            self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.buf = bytearray()
        self.line()

    def _fill(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise ConnectionError("server closed the connection")
        self.buf += chunk

    def line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out = bytes(self.buf[:i])
                del self.buf[:i + 2]
                if not out.startswith(b"+OK"):
                    raise RuntimeError(out)
                return out
            self._fill()

    def multiline(self):
        self.line()
        start = 0
        while True:
            i = self.buf.find(TERMINATOR, start)
            if i >= 0:
                body = bytes(self.buf[:i + 2])
                del self.buf[:i + len(TERMINATOR)]
                return body
            start = max(0, len(self.buf) - 4)
            self._fill()

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def login(self):
        self.command(f"USER {USER}")
        self.line()
        self.command(f"PASS {PASSWORD}")
        self.line()

    def quit(self):
        self.command("QUIT")
        self.line()
        self.sock.close()


def fetch_all(args):
    """One client: log in, LIST, RETR every message, QUIT. Returns messages and bytes."""
    port, cafile = args
    c = Conversation(port, cafile)
    c.login()
    c.command("LIST")
    numbers = [int(line.split()[0]) for line in c.multiline().split(b"\r\n") if line]
    got = 0
    for n in numbers:
        c.command(f"RETR {n}")
        got += len(c.multiline())
    c.quit()
    return len(numbers), got


def log_in_loop(args):
    """Logs in and out again and again until the deadline; returns the count."""
    port, deadline = args
    count = 0
    while time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(f"USER {USER}\r\nPASS {PASSWORD}\r\n".encode())
            f.readline()
            if not f.readline().startswith(b"+OK"):
                raise RuntimeError("log-in refused")
            s.sendall(b"QUIT\r\n")
            f.readline()
        count += 1
    return count


def timed_retrieval(port, cafile, clients, shares):
    """One run: every client fetches the whole mailbox; returns messages/s
    and adds the clients' CPU share of the wall time to `shares`."""
    with ClientClock() as clock:
        pool = multiprocessing.Pool(clients)
        start = time.monotonic()
        results = pool.map(fetch_all, [(port, cafile)] * clients)
        elapsed = time.monotonic() - start
        pool.close()
        pool.join()  # reaped here, so their CPU time is counted
    shares.append(clock.cpu / (elapsed * clients))
    return sum(r[0] for r in results) / elapsed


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
                    fetch_all((port, cafile))
                shares = {"Corvane": [], "Dovecot": []}
                runs = interleaved(
                    {"Corvane": lambda: timed_retrieval(cv_port, cafile, opts.clients, shares["Corvane"]),
                     "Dovecot": lambda: timed_retrieval(dc_port, cafile, opts.clients, shares["Dovecot"])},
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
        if opts.json:
            write_figures(
                opts.json, "pop3", "POP3 retrieval", None, None,
                [{"name": "POP3 log-in rate, bcrypt cost 12 (Corvane)", "value": round(total / elapsed, 1),
                  "unit": "log-ins/s", "note": f"{workers} clients, {len(os.sched_getaffinity(0))} CPUs usable; "
                                               "bound by bcrypt"}] + client_rows,
                {"messages": opts.messages, "clients": opts.clients, "pairs": opts.pairs}, comparisons)
    finally:
        if dc is not None:
            dc.__exit__(None, None, None)
        if cv is not None:
            cv.__exit__(None, None, None)
        work.cleanup()


if __name__ == "__main__":
    main()
