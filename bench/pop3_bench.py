#!/usr/bin/python3
"""POP3 retrieval: Corvane beside Dovecot at its best, in the same run.

One employee's mailbox holds 1,000 mails of about 20 KB. N parallel clients
(bench/pop3_client.c, one process each, on the client cores) log in and LIST
before a barrier (at most 8 clients on one mailbox: more connections use
more mailboxes of the same mails, as Corvane lets one name log in at most
10 times at once); the timed phase is every client's RETR of every message
(each after the previous reply), the whole list again as many times as it
takes for the phase to hold --retrievals RETRs of all clients together
(40,000: 10 times at 4 connections, 3 times at 16; a timed phase of at
least 0.5 s), and QUIT. Every client checks what it received: the number of
messages LIST names, their octets against the mails' own, and each RETR's
octets against its LIST size. Plain text and implicit TLS, at 4 and 16
connections (--connections). Dovecot serves the same messages from
a Maildir in its high-performance set-up (one kept pop3 process per
connection, login processes serving many connections, one per server core;
see harness.BestDovecot), with a bcrypt hash of the same cost as Corvane's.
Servers run on the server cores, clients on the client cores (harness.py).
Each case runs as interleaved pairs (Corvane, [the baseline build,] Dovecot;
--pairs, BENCH_PAIRS): printed are the median messages per second with the
spread, the median of the per-pair ratios and, from /proc/<pid>/stat over
the timed phase, the CPU cores each server tree and the clients used, which
say what bounds the row.

    /usr/bin/python3 bench/pop3_bench.py [--corvane build/corvane] [--connections 4,16] [--messages 1000]
        [--retrievals 40000] [--first-messages 8000] [--pairs 5] [--json FILE]

Every server gets one untimed pass first (Dovecot builds its index, Corvane
marks the mails read), so those rows compare serving read mail. Then the
first download: a second employee's mailbox of --first-messages (8,000) of
the same mails (hard links to their files), all unread again before each
run (Corvane: is_read = 0; Dovecot: \\Seen removed), one connection, beside
Corvane's repeat download and Dovecot's first download. With
CORVANE_BASELINE_BIN a second Corvane build runs beside the current one in
every case.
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
from big_mail_bench import read_retr  # noqa: E402
from harness import (CLIENT_CPUS, SERVER_CPUS, BestDovecot, BinCorvane, barrier_run, bound_text,  # noqa: E402
                     build_helpers, corvane_builds, median_shares, on_cpus, shares)
from pairs import PAIRS, comparison, interleaved, keep_last, side, spread_text  # noqa: E402
from peak_rss import TreeSampler, vm_hwm_kib, write_figures  # noqa: E402

USER = "desk"
FRESH = "fresh"  # the first download's employee
PER_MAILBOX = 8  # clients on one mailbox at most (Corvane lets a name log in 10 times at once)
PASSWORD = "bench password"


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


class Mailbox:
    """An employee's mailbox as both servers hold it: the user, the number of
    mails and their octets, which every client checks. Mail i is
    mails[i % len(mails)]: the first mailbox holds the files, the others
    hard links to them."""

    def __init__(self, user, mails, count):
        self.user, self.count = user, count
        self.octets = sum(len(mails[i % len(mails)]) for i in range(count))


def mailboxes_for(boxes, connections):
    """The mailboxes `connections` clients log in to: at most PER_MAILBOX on one."""
    return boxes[:-(-connections // PER_MAILBOX)]


def retrieval(client, port, cafile, clients, server_pid, share_list, boxes, rounds=1):
    """One timed run: `clients` C client processes log in and LIST (before
    the barrier), the clients spread over `boxes`, then each RETRs every
    message `rounds` times; returns messages/s and adds the CPU shares of
    the run to `share_list`."""
    picked = [boxes[k % len(boxes)] for k in range(clients)]
    argvs = [[client, "-r", str(rounds), "-o", str(box.octets), "127.0.0.1", str(port), box.user, PASSWORD,
              str(box.count)] + ([cafile] if cafile else []) for box in picked]
    run = barrier_run(argvs, {"server": server_pid})
    share_list.append(shares(run, ["server"]))
    done, want = sum(int(line[0]) for line in run["lines"]), rounds * sum(box.count for box in picked)
    if done != want:
        raise RuntimeError(f"the clients retrieved {done} messages of {want}")
    return done / run["wall"]


def untimed_pass(client, port, cafile, boxes):
    for box in boxes:
        retrieval(client, port, cafile, 1, None, [], [box])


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
    """Every mail of the first download's mailbox unread again on both servers (untimed)."""
    if cv is not None:
        cv.db.execute("UPDATE inbox SET is_read = 0 WHERE employee_id = ?", cv.ids[FRESH])
    if dc is not None:
        dc.doveadm("flags", "remove", "-u", FRESH, "\\Seen", "mailbox", "INBOX", "ALL")


def wait_all_read(cv, label):
    deadline = time.monotonic() + 5
    while True:
        unread = cv.db.query("SELECT COUNT(*) AS n FROM inbox WHERE is_read = 0 AND employee_id = ?",
                             cv.ids[FRESH])[0]["n"]
        if not unread:
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"{label}: {unread} mails still unread after the first download")
        time.sleep(0.1)


def first_download(client, cvs, dc, opts, size, box):
    """The first download of new mail on one plain connection, beside a
    repeat download of the same mails and beside Dovecot's first download:
    before each first run every mail of `box` is made unread again
    (untimed), so that each RETR has a read mark to write (Dovecot: its
    \\Seen flag)."""
    named_shares, sides = {}, {}
    for cv in cvs.values():
        untimed_pass(client, cv.cfg["pop3"]["port"], None, [box])
    untimed_pass(client, dc.pop3_port, None, [box])  # Dovecot builds the mailbox's index

    def first(label, cv):
        def run():
            mark_unread(cv, None)
            value = retrieval(client, cv.cfg["pop3"]["port"], None, 1, cv.proc.pid,
                              named_shares.setdefault(f"{label} first", []), [box])
            wait_all_read(cv, label)
            return value
        return run

    for label, cv in cvs.items():
        sides[f"{label} first"] = first(label, cv)
        sides[f"{label} repeat"] = (lambda cv=cv, label=label: retrieval(
            client, cv.cfg["pop3"]["port"], None, 1, cv.proc.pid, named_shares.setdefault(f"{label} repeat", []),
            [box]))

    def dovecot_first():
        mark_unread(None, dc)
        return retrieval(client, dc.pop3_port, None, 1, dc.proc.pid, named_shares.setdefault("Dovecot first", []),
                         [box])

    sides["Dovecot first"] = dovecot_first
    runs = interleaved(sides, opts.pairs)
    keep_last(named_shares, opts.pairs)
    what = f"first download of {box.count} unread mails × {size / 1000:.0f} KB, 1 connection, plain"
    made = {name: side(name, values, "messages/s") for name, values in runs.items()}
    made["Dovecot first"]["note"] = ("first download: RETR sets \\Seen; one kept pop3 process per connection "
                                     "(client_limit = 1, service_count = 0)")
    out = []
    for label in cvs:
        f, r = f"{label} first", f"{label} repeat"
        out.append(comparison(f"POP3 RETR, {what}, {label} beside its repeat download", made[f], made[r],
                              bound_of({f: named_shares[f], r: named_shares[r]}), load=runs.load))
        out.append(comparison(f"POP3 RETR, {what}, {label} beside Dovecot's first download", made[f],
                              made["Dovecot first"],
                              bound_of({f: named_shares[f], "Dovecot first": named_shares["Dovecot first"]}),
                              load=runs.load))
    if "Corvane baseline" in cvs:
        out.append(comparison(f"POP3 RETR, {what}: this build ÷ the baseline", made["Corvane first"],
                              made["Corvane baseline first"], "see the rows above", load=runs.load))
    print(f"POP3 {what} (median, spread):")
    for name, s_ in made.items():
        print(f"  {name:<26} {spread_text(s_)} messages/s")
    for c in out:
        print(f"  {c['title']}: ratio {c['ratio']:.2f} ({c['ratio_low']:.2f}–{c['ratio_high']:.2f})")
    return out, client_rows(f"POP3 {what}", named_shares)


BIG_MAIL_MIB = 25
BIG_RETRS = 4


def retr_whole(port, number, octets=None):
    """Logs in, RETRs one message and reads its reply to the end, checking
    its octets against the +OK line's (and `octets` when given)."""
    s, f = logged_in(port, f"RETR {number}\r\n".encode(), timeout=120)
    with s:
        got = read_retr(f)
        if octets is not None and got != octets:
            raise RuntimeError(f"RETR gave {got} octets of {octets}")
        s.sendall(b"QUIT\r\n")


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
        head = b"From: Ann <ann@example.com>\r\nSubject: empty lines\r\n\r\n"
        with open(os.path.join(cv.workdir, rel), "wb") as f:
            f.write(head)
            f.write(b"\r\n" * (BIG_MAIL_MIB << 19))
        octets = None if hide else len(head) + (BIG_MAIL_MIB << 20)
        cv.db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, file_path, received_at,"
                      " pop3_uid) VALUES ('<big@example.com>', ?, 'a', 'b', ?, '2026-12-15 10:00:00', 1)", desk, rel)
        cv.start()
        common.wait_for_port(cfg["pop3"]["port"], proc=cv.proc)
        port = cfg["pop3"]["port"]
        retr_whole(port, 1, octets)
        time.sleep(1)
        idle = _vm_rss_kib(cv.proc.pid)
        sampler = TreeSampler(cv.proc.pid, interval=0.01)
        with sampler, multiprocessing.pool.ThreadPool(BIG_RETRS) as pool:
            pool.map(lambda _: retr_whole(port, 1, octets), range(BIG_RETRS))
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


def corvane_with_mails(binary, ca, mails, boxes):
    """A running Corvane of `binary` with the mails as its store keeps them
    and the rows of each mailbox's employee (bcrypt cost 4, as Dovecot's
    hash): the first mailbox's files are the mails, the others' hard links
    to them."""
    cfg = test_config(pop3={"enable_tls": True, "ssl_cert_path": ca.server_cert,
                            "ssl_key_path": ca.server_key, "max_connections": 1000},
                      system={"enable_ssl": True})
    cv = BinCorvane(binary, cfg)
    cv.prepare()
    insert = ("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, file_path, received_at, pop3_uid)"
              " VALUES (?, ?, 'a', 'b', ?, '2026-12-15 10:00:00', ?)")
    cv.ids, uid = {}, 0
    with cv.db.connect() as conn:
        for box in boxes:
            cv.ids[box.user] = conn.execute("INSERT INTO employees (username, password_hash) VALUES (?, ?)",
                                            (box.user, CHEAP)).lastrowid
            os.makedirs(os.path.join(cv.workdir, "emails", box.user), exist_ok=True)
            for i in range(box.count):
                rel, uid = f"emails/{box.user}/{i + 1}.eml", uid + 1
                if box is boxes[0]:
                    with open(os.path.join(cv.workdir, rel), "wb") as f:
                        f.write(mails[i])
                else:
                    os.link(os.path.join(cv.workdir, f"emails/{boxes[0].user}/{i % len(mails) + 1}.eml"),
                            os.path.join(cv.workdir, rel))
                conn.execute(insert, (f"<{box.user}.{i}@example.com>", cv.ids[box.user], rel, uid))
    cv.start()
    common.wait_for_port(cfg["pop3"]["tls_port"], proc=cv.proc)
    return cv


def dovecot_with_mails(ca, mails, boxes, connections):
    """Dovecot at its best with the same mailboxes in Maildirs, the same
    bcrypt cost; the first mailbox's files are the mails, the others' hard
    links to them."""
    dc = BestDovecot(ca, users={"nobody-here": "unused"}, hashes={box.user: "{BLF-CRYPT}" + CHEAP for box in boxes},
                     pop3=True, plaintext=True, connections=connections)
    first = os.path.join(dc.folder, "home", boxes[0].user, "Maildir", "new")
    owner = os.stat(first)
    for box in boxes:
        new = os.path.join(dc.folder, "home", box.user, "Maildir", "new")
        for i in range(box.count):
            name = f"{1700000000 + i}.M{i}P1.bench"
            if box is boxes[0]:
                with open(os.path.join(new, name), "wb") as f:
                    f.write(mails[i])
                os.chown(os.path.join(new, name), owner.st_uid, owner.st_gid)
            else:
                k = i % len(mails)
                os.link(os.path.join(first, f"{1700000000 + k}.M{k}P1.bench"), os.path.join(new, name))
    return dc.start()


CHEAP = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corvane", default=os.environ.get("CORVANE_BIN", os.path.join(ROOT, "build", "corvane")))
    ap.add_argument("--connections", default="4,16", help="comma-separated connection counts")
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--retrievals", type=int, default=40000,
                    help="RETRs of all clients together in a timed phase at least (the list retrieved again)")
    ap.add_argument("--first-messages", type=int, default=8000, help="mails of the first download")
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
    # The read-mail mailboxes (one for every PER_MAILBOX clients), then the first download's.
    boxes = [Mailbox(USER if k == 0 else f"{USER}{k + 1}", mails, len(mails))
             for k in range(-(-max(counts) // PER_MAILBOX))]
    fresh_box = Mailbox(FRESH, mails, opts.first_messages)
    cvs, dc = {}, None
    try:
        client = build_helpers(work.path)["pop3_client"]
        for label, binary in corvane_builds(opts.corvane):
            cvs[label] = corvane_with_mails(binary, ca, mails, boxes + [fresh_box])
        dc = dovecot_with_mails(ca, mails, boxes + [fresh_box], max(counts))

        size = sum(len(m) for m in mails) / len(mails)
        transports = {"plain": ("port", dc.pop3_port, None), "TLS": ("tls_port", dc.pop3s_port, ca.ca_cert)}
        comparisons, rows = [], []
        dc_mem = TreeSampler(dc.proc.pid)
        with dc_mem:
            for transport, (key, dc_port, cafile) in transports.items():
                for cv in cvs.values():  # untimed first pass: Corvane marks the mails read
                    untimed_pass(client, cv.cfg["pop3"][key], cafile, boxes)
                untimed_pass(client, dc_port, cafile, boxes)  # Dovecot builds its indexes
                for n in counts:
                    named_shares = {}
                    rounds = -(-opts.retrievals // (n * len(mails)))
                    used = mailboxes_for(boxes, n)

                    def run_of(name, port, pid):
                        return lambda: retrieval(client, port, cafile, n, pid, named_shares.setdefault(name, []),
                                                 used, rounds)

                    sides = {label: run_of(label, cv.cfg["pop3"][key], cv.proc.pid) for label, cv in cvs.items()}
                    sides["Dovecot"] = run_of("Dovecot", dc_port, dc.proc.pid)
                    runs = interleaved(sides, opts.pairs)
                    keep_last(named_shares, opts.pairs)
                    again = {1: "", 2: ", twice"}.get(rounds, f", {rounds} times")
                    over = f" over {len(used)} mailboxes" if len(used) > 1 else ""
                    title = (f"POP3 RETR of read mail, {n} connections{over} × {opts.messages} × "
                             f"{size / 1000:.0f} KB{again}, {transport}")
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
                            bound_of({label: named_shares[label], "Dovecot": named_shares["Dovecot"]}),
                            load=runs.load))
                    if "Corvane baseline" in made:
                        comparisons.append(comparison(f"{title}: this build ÷ the baseline", made["Corvane"],
                                                      made["Corvane baseline"], "see the rows above", load=runs.load))
                    rows += client_rows(title, named_shares)
                    print(f"{title}, {opts.pairs} interleaved pairs (median, spread):")
                    for name, s_ in [*made.items(), ("Dovecot", dc_side)]:
                        print(f"  {name:<17} {spread_text(s_)} messages/s")
                    for c in comparisons[-len(made) - ("Corvane baseline" in made):]:
                        print(f"  {c['title']}: {c['ratio']:.2f} ({c['ratio_low']:.2f}–{c['ratio_high']:.2f}); "
                              f"{c['bound']}")
            first_rows, first_clients = first_download(client, cvs, dc, opts, size, fresh_box)
            comparisons += first_rows
            rows += first_clients

        if not opts.skip_extras:
            # Log-in rate with the stored hash at the production cost.
            cv = cvs["Corvane"]
            strong = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 12))
            cv.db.execute("UPDATE employees SET password_hash = ? WHERE id = ?", strong, cv.ids[USER])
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
                          {"messages": opts.messages, "connections": counts, "pairs": opts.pairs,
                           "retrievals": opts.retrievals, "first_messages": opts.first_messages}, comparisons)
    finally:
        if dc is not None:
            dc.__exit__(None, None, None)
        for cv in cvs.values():
            cv.__exit__(None, None, None)
        work.cleanup()


if __name__ == "__main__":
    main()
