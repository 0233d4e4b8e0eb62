#!/usr/bin/python3
"""Mail intake: Corvane's IMAP poller beside fetchmail, in the same run.

The upstream mailbox (a private Dovecot, IMAP over implicit TLS with a test
CA) holds 1,000 mails of about 20 KB. fetchmail fetches all of them into a
local folder (one BSMTP file, so no process is started per mail); then the
flags are reset and Corvane's first poll cycle takes the same mailbox in.
Beside both, in the same run, the intake's floor: a plain client that keeps
one IMAP connection (TLS, LOGIN, SELECT "INBOX" once, the envelope fetch of
the range) and for every mail runs one UID FETCH (RFC822 FLAGS), writes the
mail to a new file flushed to disk (fsync) and commits one row to SQLite
(rollback journal, synchronous=FULL), on the mails made unseen again as for
Corvane (so each fetch sets \\Seen). The three run as interleaved rounds
(--pairs, BENCH_PAIRS); with CORVANE_BASELINE_BIN a second Corvane build runs beside
the current one. Corvane, fetchmail and the floor run on the server cores,
Dovecot on the client cores (harness.py); the CPU time of Corvane (or the
floor) and of Dovecot over each run says what bounds it. Printed: the medians of the mails per second with their
spread, the per-round ratios of Corvane to fetchmail and to the floor, the
IMAP log-ins of Corvane's cycle (from Dovecot's log), the split of Corvane's
time per mail read from its own log lines, and the peak RSS of both (Corvane: VmHWM; fetchmail:
ru_maxrss from os.wait4 on it).

Every side's take is checked: fetchmail's BSMTP file must hold every mail
(each message, dot-unstuffed, ending in the mail's own text: fetchmail puts
its Received field on top), the floor every mail's octets, and Corvane's
inbox a row per mail whose files hold the mails' octets in all; a mismatch
fails the benchmark. Each side's timed phase (the whole fetch) is recorded
for the check that it lasts at least 0.5 s (pairs.py).

    /usr/bin/python3 bench/intake_bench.py [--corvane build/corvane] [--mails 1000] [--pairs 5] [--json FILE]
"""

import argparse
import datetime
import imaplib
import os
import random
import resource
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from fixtures.common import WorkDir, test_config, write_config  # noqa: E402
from fixtures.dovecot import Dovecot  # noqa: E402
from fixtures.tls import TestCA  # noqa: E402
from harness import (CLIENT_CPUS, SERVER_CPUS, BinCorvane, bound_text, corvane_builds, median_shares,  # noqa: E402
                     on_cpus, tree_cpu)
from pairs import PAIRS, comparison, interleaved, keep_last, record_phase, side, spread_text  # noqa: E402
from peak_rss import vm_hwm_kib, write_figures  # noqa: E402

USER = "office@corvane.example"
PASSWORD = "bench password"


def make_mail(i, size=20_000):
    rnd = random.Random(i)
    head = (f"From: Sender {i} <sender{i}@example.com>\r\nTo: Office <{USER}>\r\n"
            f"Subject: benchmark mail {i}\r\nMessage-ID: <intake-bench-{i}@example.com>\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n")
    words = ["invoice", "order", "delivery", "meeting", "report", "question", "thanks", "schedule"]
    lines, total = [], len(head)
    while total < size:
        line = " ".join(rnd.choice(words) for _ in range(10))
        lines.append(line)
        total += len(line) + 2
    return (head + "\r\n".join(lines) + "\r\n").encode()


def log_time(line):
    stamp = line.split(" ", 1)[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def bsmtp_messages(data):
    """The messages of a BSMTP file: the text of every DATA up to its final
    ".", dot-unstuffed, with LF line ends."""
    out, text = [], None
    for line in data.replace(b"\r\n", b"\n").split(b"\n"):
        if text is None:
            if line == b"DATA":
                text = []
        elif line == b".":
            out.append(b"\n".join(text) + b"\n")
            text = None
        else:
            text.append(line[1:] if line.startswith(b".") else line)
    return out


def check_fetched(path, mails):
    """fetchmail's file holds every mail: as many messages, each ending in
    its mail's text (matched by Message-ID)."""
    with open(path, "rb") as f:
        got = bsmtp_messages(f.read())
    if len(got) != len(mails):
        raise RuntimeError(f"fetchmail wrote {len(got)} messages of {len(mails)}")
    wanted = {message_id(m): m.replace(b"\r\n", b"\n") for m in mails}
    for text in got:
        mail = wanted.pop(message_id(text), None)
        if mail is None or not text.endswith(mail):
            raise RuntimeError(f"fetchmail's message {message_id(text)!r} is not its mail's {len(mail or b'')} octets")


def message_id(text):
    m = re.search(rb"^Message-ID: (\S+)", text, re.M | re.I)
    return m.group(1) if m else None


def run_fetchmail(dc, ca, folder, mails):
    rc = os.path.join(folder, "fetchmailrc")
    out = os.path.join(folder, "fetched.bsmtp")
    with open(rc, "w") as f:
        f.write(f'poll localhost protocol IMAP port {dc.imaps_port}\n'
                f'  user "{USER}" password "{PASSWORD}" is "bench" here\n'
                f'  ssl sslcertck sslcertfile "{ca.ca_cert}" sslcommonname localhost\n'
                f'  keep fetchall\n')
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=folder, FETCHMAILHOME=folder)
    err_path = os.path.join(folder, "fetchmail.stderr")
    # Reaped with os.wait4 rather than by subprocess, for its own ru_maxrss.
    waited = {}

    def reap(pid):
        _, status, usage = os.wait4(pid, 0)
        waited.update(end=time.monotonic(), status=status, usage=usage)

    with open(err_path, "w") as err, on_cpus(SERVER_CPUS):
        start = time.monotonic()
        proc = subprocess.Popen(["fetchmail", "-f", rc, "--bsmtp", out, "--nosyslog", "-s"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    reaper = threading.Thread(target=reap, args=(proc.pid,))
    reaper.start()
    reaper.join(600)
    if reaper.is_alive():
        proc.kill()
        reaper.join(10)
        raise RuntimeError("fetchmail did not finish within 600 s")
    proc.returncode = os.waitstatus_to_exitcode(waited["status"])
    elapsed = waited["end"] - start
    if proc.returncode not in (0, 1):
        with open(err_path) as f:
            raise RuntimeError(f"fetchmail failed ({proc.returncode}): {f.read()}")
    check_fetched(out, mails)
    os.remove(out)
    return elapsed, len(mails), waited["usage"].ru_maxrss


def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def one_connection_floor(dc, mails, folder):
    """The floor, run on the server cores in place of Corvane: one
    connection, and per mail ({uid: text}) its fetch, checked against the
    mail's octets, a new file flushed to disk and one committed row.
    Returns (seconds, its own CPU seconds, Dovecot's)."""
    with on_cpus(SERVER_CPUS):
        return _floor(dc, mails, folder)


def _floor(dc, mails, folder):
    uids = list(mails)
    store = tempfile.mkdtemp(prefix="floor-", dir=folder)
    db = sqlite3.connect(os.path.join(store, "floor.db"))
    db.execute("PRAGMA synchronous = FULL")
    db.execute("CREATE TABLE inbox (id INTEGER PRIMARY KEY, uid INTEGER, file_path TEXT, is_read INTEGER)")
    db.commit()
    ctx = dc.ssl_context()
    cpu0, dc0 = own_cpu(), tree_cpu(dc.proc.pid)
    start = time.monotonic()
    conn = imaplib.IMAP4_SSL("127.0.0.1", dc.imaps_port, ssl_context=ctx, timeout=60)
    conn.login(USER, PASSWORD)
    conn.select("INBOX")
    conn.uid("FETCH", f"{min(uids)}:{max(uids)}", "(UID ENVELOPE FLAGS)")
    for uid in uids:
        typ, data = conn.uid("FETCH", str(uid), "(RFC822 FLAGS)")
        if typ != "OK" or not isinstance(data[0], tuple):
            raise RuntimeError(f"floor: FETCH {uid} failed: {data!r}"[:300])
        if len(data[0][1]) != len(mails[uid]):
            raise RuntimeError(f"floor: FETCH {uid} gave {len(data[0][1])} octets of {len(mails[uid])}")
        path = os.path.join(store, f"{uid}.eml")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, data[0][1])
        os.fsync(fd)
        os.close(fd)
        db.execute("INSERT INTO inbox (uid, file_path, is_read) VALUES (?, ?, 0)", (uid, path))
        db.commit()
    conn.logout()
    elapsed = time.monotonic() - start
    cpu, dc_cpu = own_cpu() - cpu0, tree_cpu(dc.proc.pid) - dc0
    db.close()
    shutil.rmtree(store, ignore_errors=True)
    return elapsed, cpu, dc_cpu


def imap_logins(dc):
    return dc.log_text().count("imap-login: Info: Login: user=<")


def stored_octets(cv):
    """(rows, octets of their files) of Corvane's inbox."""
    paths = [r["file_path"] for r in cv.db.query("SELECT file_path FROM inbox")]
    return len(paths), sum(os.path.getsize(os.path.join(cv.workdir, p)) for p in paths)


def corvane_intake(binary, dc, ca, mails):
    """One first poll cycle of a fresh Corvane over the whole mailbox
    ({uid: text}), its inbox checked against the mails.
    Returns (seconds, stored, fetch ms per mail, store ms per mail, peak RSS,
    IMAP log-ins, Corvane's CPU seconds, Dovecot's)."""
    work = WorkDir(prefix="corvane-intake-bench-work-")
    logins_before = imap_logins(dc)
    try:
        cfg = test_config()
        cv = BinCorvane(binary, cfg, workdir=work.path, env={"SSL_CERT_FILE": ca.ca_cert, "CORVANE_LOG": "info"})
        cv.prepare()
        cv.db.add_employee("ann", "secret")
        cfg["imap"].update({"host": "127.0.0.1", "port": dc.imaps_port, "username": USER, "password": PASSWORD,
                            "poll_interval": 3600})
        write_config(work.path, cfg)
        os.remove(os.path.join(work.path, "corvane.stdout"))
        dc0 = tree_cpu(dc.proc.pid)
        with cv:
            cv.wait_for_log(f"last_seen={max(mails)}", timeout=1200)
            cv_cpu, dc_cpu = tree_cpu(cv.proc.pid), tree_cpu(dc.proc.pid) - dc0
            log = cv.stdout()
            rss = vm_hwm_kib(cv.proc.pid)
            logins = imap_logins(dc) - logins_before
            cv.stop()
            rows, octets = stored_octets(cv)
            want = sum(len(m) for m in mails.values())
            if rows != len(mails) or octets != want:
                raise RuntimeError(f"Corvane stored {rows} mails of {octets} octets, expected {len(mails)} of {want}")
    finally:
        work.cleanup()
    lines = log.splitlines()
    t0 = log_time(next(l for l in lines if "All services launched" in l))
    t1 = log_time([l for l in lines if "Synced IMAP batch" in l][-1])
    # From Corvane's own log: a store ends with "Stored mail"; the next
    # mail's assignment line comes when its take (conversation, fetch and
    # parse, run while the mail before it was stored) has ended and its
    # duplicate check is done; the assignment line is followed by the file
    # write and insert.
    events = [(log_time(l), "stored" if "Stored mail from" in l else "assigned") for l in lines
              if "Stored mail from" in l or "Assigned by" in l or "Using default employee" in l]
    fetch_gaps = [b[0] - a[0] for a, b in zip(events, events[1:]) if a[1] == "stored" and b[1] == "assigned"]
    store_gaps = [b[0] - a[0] for a, b in zip(events, events[1:]) if a[1] == "assigned" and b[1] == "stored"]
    mean_ms = lambda gaps: sum(gaps) / len(gaps) * 1000 if gaps else float("nan")  # noqa: E731
    return (t1 - t0, log.count("Stored mail from"), mean_ms(fetch_gaps), mean_ms(store_gaps), rss, logins, cv_cpu,
            dc_cpu)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvane", default=os.environ.get("CORVANE_BIN", os.path.join(ROOT, "build", "corvane")))
    ap.add_argument("--mails", type=int, default=1000)
    ap.add_argument("--pairs", type=int, default=PAIRS)
    ap.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    args = ap.parse_args()
    builds = corvane_builds(os.path.abspath(args.corvane))
    os.sched_setaffinity(0, CLIENT_CPUS)  # this process, and the Dovecot it starts, beside the clients

    folder = tempfile.mkdtemp(prefix="corvane-intake-bench-")
    ca = TestCA(os.path.join(folder, "ca"))
    with Dovecot(ca, users={USER: PASSWORD}) as dc:
        texts = [make_mail(i) for i in range(args.mails)]
        uids = dc.append_many(USER, texts)
        mails = dict(zip(uids, texts))
        print(f"mailbox: {len(uids)} mails of about 20 KB")
        fm_rss, splits, cv_rss, cv_logins, cpu = [0], {}, [0], {}, {}

        def fetchmail():
            seconds, count, rss = run_fetchmail(dc, ca, folder, texts)
            record_phase(seconds)
            fm_rss[0] = max(fm_rss[0], rss)
            return count / seconds

        def mark_unseen():
            conn = dc.imap(USER)
            conn.uid("STORE", "1:*", "-FLAGS", "(\\Seen)")
            conn.logout()

        def corvane(label, binary):
            def run():
                mark_unseen()
                seconds, stored, fetch_ms, store_ms, rss, logins, cv_cpu, dc_cpu = corvane_intake(binary, dc, ca, mails)
                record_phase(seconds)
                splits.setdefault(label, []).append((fetch_ms, store_ms))
                cv_logins.setdefault(label, []).append(logins)
                cpu.setdefault(label, []).append({"server": cv_cpu / seconds, "Dovecot": dc_cpu / seconds})
                cv_rss[0] = max(cv_rss[0], rss)
                return stored / seconds
            return run

        def floor():
            # The same mailbox as Corvane meets: every fetch also sets \Seen.
            mark_unseen()
            seconds, own, dc_cpu = one_connection_floor(dc, mails, folder)
            record_phase(seconds)
            cpu.setdefault("floor", []).append({"server": own / seconds, "Dovecot": dc_cpu / seconds})
            return len(uids) / seconds

        sides = {"fetchmail": fetchmail}
        sides.update({label: corvane(label, binary) for label, binary in builds})
        sides["floor"] = floor
        runs = interleaved(sides, args.pairs)
        for notes in (splits, cv_logins, cpu):
            keep_last(notes, args.pairs)

    subprocess.run(["rm", "-rf", folder])
    title = f"IMAP intake of {args.mails} mails of about 20 KB over TLS"
    roles = {"server": ("Corvane", len(SERVER_CPUS)), "Dovecot": ("Dovecot", len(CLIENT_CPUS))}
    floor_roles = {"server": ("floor client", len(SERVER_CPUS)), "Dovecot": ("Dovecot", len(CLIENT_CPUS))}
    fm_side = side("fetchmail", runs["fetchmail"], "mails/s", peak_rss_kib=fm_rss[0],
                   rss_method="ru_maxrss of os.wait4",
                   note="one IMAP connection for the whole mailbox, into one BSMTP file")
    floor_side = side("floor", runs["floor"], "mails/s",
                      note="one IMAP connection, per mail its fetch, a file with fsync and a committed SQLite row, "
                           "by a plain Python client on Corvane's cores")
    floor_bound = "floor: " + bound_text(median_shares(cpu["floor"]), floor_roles)
    comparisons, extra = [], []
    for label, _ in builds:
        cv_side = side(label, runs[label], "mails/s", peak_rss_kib=cv_rss[0], rss_method="VmHWM",
                       note="one IMAP connection per range of 500 UIDs (and one for the status query); while a "
                            "mail's rows commit, the next mail's files are written and flushed and the one after it "
                            "is fetched; file, attachments and rows flushed per mail (a baseline build older than "
                            "the pipeline stores one mail after another, the next one's fetch beside it)")
        suffix = "" if label == "Corvane" else f" ({label})"
        own = f"{label}: " + bound_text(median_shares(cpu[label]), roles)
        comparisons += [
            comparison(title + suffix, cv_side, fm_side, own + "; fetchmail writes one BSMTP file and flushes no "
                                                               "mail or row", load=runs.load),
            comparison(f"{title}, against its floor{suffix}", cv_side, floor_side, own + "; " + floor_bound,
                       load=runs.load),
        ]
        fetch_ms = sorted(f for f, _ in splits[label])[len(splits[label]) // 2]
        store_ms = sorted(s for _, s in splits[label])[len(splits[label]) // 2]
        print(f"{label} per mail, from its log (median of the runs): between stores {fetch_ms:.2f} ms, "
              f"store step {store_ms:.2f} ms; IMAP log-ins per cycle {cv_logins[label]}")
        extra += [{"name": f"IMAP intake: {label}'s IMAP log-ins per cycle", "value": max(cv_logins[label]),
                   "unit": "log-ins", "note": f"from Dovecot's log, the most of the runs; ranges of 500 UIDs: "
                                              f"{(max(uids) + 499) // 500}, plus the status query"},
                  {"name": f"IMAP intake: {label} between stores (rest of the take ahead, duplicate check)",
                   "value": round(fetch_ms, 2), "unit": "ms per mail", "note": "from its log, median of the runs"},
                  {"name": f"IMAP intake: {label} store step", "value": round(store_ms, 2),
                   "unit": "ms per mail", "note": "from its log, median of the runs; the rows and their commit, and "
                                                  "in a build older than the pipeline the files as well"}]
    if len(builds) > 1:
        comparisons.append(comparison(f"{title}: this build ÷ the baseline",
                                      side("Corvane", runs["Corvane"], "mails/s"),
                                      side("Corvane baseline", runs["Corvane baseline"], "mails/s"),
                                      "see the rows above", load=runs.load))
    print(f"{args.pairs} interleaved rounds (median, spread):")
    for name in runs:
        print(f"  {name:<17} {spread_text(side(name, runs[name], ''), '{:,.1f}')} mails/s")
    for c in comparisons:
        print(f"  {c['title']}: {c['ratio']:.2f} ({c['ratio_low']:.2f}-{c['ratio_high']:.2f}); {c['bound']}")
    print(f"peak RSS: Corvane {cv_rss[0] / 1024:.1f} MiB, fetchmail {fm_rss[0] / 1024:.1f} MiB")
    if args.json:
        write_figures(args.json, "intake", title, None, None, extra, {"mails": args.mails, "pairs": args.pairs},
                      comparisons)


if __name__ == "__main__":
    main()
