#!/usr/bin/python3
"""Mail intake: Corvane's IMAP poller beside fetchmail, in the same run.

The upstream mailbox (a private Dovecot, IMAP over implicit TLS with a test
CA) holds 1,000 mails of about 20 KB. fetchmail fetches all of them into a
local folder (one BSMTP file, so no process is started per mail); then the
flags are reset and Corvane's first poll cycle takes the same mailbox in.
Printed: both wall times, their ratio, Corvane's time per mail, and the share
of it that the per-mail IMAP conversation takes (a new TLS connection, LOGIN,
SELECT "INBOX", one UID FETCH (RFC822 FLAGS), LOGOUT), measured by running
that conversation for every mail with a plain client, and the split of
Corvane's time per mail read from its own log lines, and the peak RSS of
both (Corvane: VmHWM; fetchmail: ru_maxrss from os.wait4 on it).

    /usr/bin/python3 bench/intake_bench.py [--corvane build/corvane] [--mails 1000] [--json FILE]
"""

import argparse
import datetime
import imaplib
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from fixtures.common import Corvane, WorkDir, test_config, write_config  # noqa: E402
from fixtures.dovecot import Dovecot  # noqa: E402
from fixtures.tls import TestCA  # noqa: E402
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


def run_fetchmail(dc, ca, folder):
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

    with open(err_path, "w") as err:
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
    with open(out, "rb") as f:
        fetched = f.read().count(b"MAIL FROM:")
    return elapsed, fetched, waited["usage"].ru_maxrss


def per_mail_conversations(dc, uids):
    """Total time of the per-mail conversation, one new connection per mail."""
    ctx = dc.ssl_context()
    start = time.monotonic()
    for uid in uids:
        conn = imaplib.IMAP4_SSL("127.0.0.1", dc.imaps_port, ssl_context=ctx, timeout=60)
        conn.login(USER, PASSWORD)
        conn.select("INBOX")
        conn.uid("FETCH", str(uid), "(RFC822 FLAGS)")
        conn.logout()
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvane", default=os.environ.get("CORVANE_BIN", os.path.join(ROOT, "build", "corvane")))
    ap.add_argument("--mails", type=int, default=1000)
    ap.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    args = ap.parse_args()
    os.environ["CORVANE_BIN"] = os.path.abspath(args.corvane)
    import fixtures.common as common
    common.CORVANE_BIN = os.environ["CORVANE_BIN"]

    folder = tempfile.mkdtemp(prefix="corvane-intake-bench-")
    ca = TestCA(os.path.join(folder, "ca"))
    with Dovecot(ca, users={USER: PASSWORD}) as dc:
        uids = dc.append_many(USER, [make_mail(i) for i in range(args.mails)])
        print(f"mailbox: {len(uids)} mails of about 20 KB")

        fm_time, fm_count, fm_rss = run_fetchmail(dc, ca, folder)
        conn = dc.imap(USER)
        conn.uid("STORE", "1:*", "-FLAGS", "(\\Seen)")
        conn.logout()

        work = WorkDir(prefix="corvane-intake-bench-work-")
        cfg = test_config()
        cv = Corvane(cfg, workdir=work.path, env={"SSL_CERT_FILE": ca.ca_cert, "CORVANE_LOG": "info"})
        cv.prepare()
        cv.db.add_employee("ann", "secret")
        cfg["imap"].update({"host": "127.0.0.1", "port": dc.imaps_port, "username": USER, "password": PASSWORD,
                            "poll_interval": 3600})
        write_config(work.path, cfg)
        os.remove(os.path.join(work.path, "corvane.stdout"))
        last_uid = max(uids)
        with cv:
            cv.wait_for_log(f"last_seen={last_uid}", timeout=1200)
            log = cv.stdout()
            cv_rss = vm_hwm_kib(cv.proc.pid)
            cv.stop()
        lines = log.splitlines()
        t0 = log_time(next(l for l in lines if "All services launched" in l))
        t1 = log_time([l for l in lines if "Synced IMAP batch" in l][-1])
        stored = log.count("Stored mail from")
        # From Corvane's own log: a store ends with "Stored mail", the next
        # mail's assignment line follows its full fetch, parse and duplicate
        # check; the assignment line is followed by the file write and insert.
        events = [(log_time(l), "stored" if "Stored mail from" in l else "assigned") for l in lines
                  if "Stored mail from" in l or "Assigned by" in l or "Using default employee" in l]
        fetch_gaps = [b[0] - a[0] for a, b in zip(events, events[1:]) if a[1] == "stored" and b[1] == "assigned"]
        store_gaps = [b[0] - a[0] for a, b in zip(events, events[1:]) if a[1] == "assigned" and b[1] == "stored"]
        cv_time = t1 - t0
        work.cleanup()

        conv = per_mail_conversations(dc, uids)

    print(f"fetchmail:  {fm_time:8.2f} s for {fm_count} mails ({fm_time / max(fm_count, 1) * 1000:.2f} ms per mail)")
    print(f"Corvane:    {cv_time:8.2f} s for {stored} mails ({cv_time / max(stored, 1) * 1000:.2f} ms per mail)")
    print(f"ratio Corvane / fetchmail: {cv_time / fm_time:.2f}")
    if fetch_gaps and store_gaps:
        f_ms = sum(fetch_gaps) / len(fetch_gaps) * 1000
        s_ms = sum(store_gaps) / len(store_gaps) * 1000
        print(f"Corvane per mail, from its log: full fetch + parse + duplicate check {f_ms:.2f} ms, "
              f"file write + insert (each flushed to disk) {s_ms:.2f} ms")
    per_conv = conv / len(uids)
    print(f"per-mail IMAP conversation (new TLS connection, LOGIN, SELECT, UID FETCH, LOGOUT): "
          f"{per_conv * 1000:.2f} ms, {per_conv / (cv_time / max(stored, 1)) * 100:.0f}% of Corvane's time per mail")
    print(f"peak RSS: Corvane {cv_rss / 1024:.1f} MiB, fetchmail {fm_rss / 1024:.1f} MiB")
    if args.json:
        extra = [{"name": "IMAP intake: per-mail IMAP conversation", "value": round(per_conv * 1000, 2), "unit": "ms",
                  "note": "new TLS connection, LOGIN, SELECT, UID FETCH, LOGOUT, by a plain Python client"}]
        if fetch_gaps and store_gaps:
            extra += [{"name": "IMAP intake: Corvane full fetch + parse + duplicate check", "value": round(f_ms, 2),
                       "unit": "ms per mail", "note": "from Corvane's log"},
                      {"name": "IMAP intake: Corvane file write + insert", "value": round(s_ms, 2),
                       "unit": "ms per mail", "note": "each flushed to disk; from Corvane's log"}]
        write_figures(
            args.json, "intake", f"IMAP intake of {args.mails} mails of about 20 KB over TLS",
            {"name": "Corvane", "throughput": stored / cv_time, "unit": "mails/s", "seconds": cv_time,
             "count": stored, "peak_rss_kib": cv_rss, "rss_method": "VmHWM",
             "note": "a new IMAP connection for every step (each mail's fetch, its flag), then file and row flushed"},
            {"name": "fetchmail", "throughput": fm_count / fm_time, "unit": "mails/s", "seconds": fm_time,
             "count": fm_count, "peak_rss_kib": fm_rss, "rss_method": "ru_maxrss of os.wait4",
             "note": "one IMAP connection for the whole mailbox, into one BSMTP file"},
            extra, {"mails": args.mails})
    subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
