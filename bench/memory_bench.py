#!/usr/bin/python3
"""What one mail of an awkward shape costs Corvane in memory, on 127.0.0.1.

For each case a fresh Corvane: its RSS once idle, then its peak while the
mail is handled (VmHWM reset to the idle figure, as bench/big_mail_bench.py
takes it), and its RSS 10 s after the mail was handled, against the idle
figure. Growth = peak - idle; ratio = growth / the mail's size.

1. Intake (Dovecot upstream): a mail with a header block of 1, 5 and 20 MiB,
   and a 5 MiB mail of 131,000 MIME parts. Checked: the stored file has the
   mail's octets.
2. Console mail view: the 131,000-part mail opened (GET /inbox/<id>).
   Checked: 200 and the page's octets as announced.
3. POP3 RETR with address hiding on of a mail with a 25 MiB header block.
   Checked: the octets the +OK line announced arrived, dot-unstuffed.
4. One DATA line of 40 MiB without a line break sent to the relay. Checked:
   the relay's reply, which the note gives.

Each case runs --runs times (3); printed are the median with the spread.

    /usr/bin/python3 bench/memory_bench.py [--corvane build/corvane] [--runs 3] [--json FILE]

Not run in CI: it moves a few hundred MiB through loopback.
"""

import http.client
import os
import socket
import statistics
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, HERE)

from fixtures.common import Corvane, WorkDir, test_config, wait_for_port, wait_until, write_config  # noqa: E402
from fixtures.dovecot import Dovecot  # noqa: E402
from fixtures.tls import TestCA  # noqa: E402
from big_mail_bench import (PASSWORD, TIMEOUT, PeakMeter, RelaySession, UpstreamSink, expect, note,  # noqa: E402
                            parse_args, read_retr, relay_config, report, spread, start_corvane, status_kib, use_corvane,
                            with_stored_mail)

MIB = 1024 * 1024
SETTLE = 10.0  # seconds after the mail, for the RSS against idle
IMAP_USER, IMAP_PASSWORD = "office@corvane.test", "hazelnut"


# ---- the mails -----------------------------------------------------------------------

def header_block_mail(size, tag):
    """A mail whose header block is `size` bytes of short header lines."""
    head = (f"From: Sender <sender@example.com>\r\nReply-To: Sender <sender@example.com>\r\n"
            f"To: desk@corvane.example\r\nSubject: header block\r\nMessage-ID: <{tag}@example.com>\r\n").encode()
    line = b"X-Filler: abcdefghijklmnopqrstuvwxyz0123456789\r\n"
    return head + line * ((size - len(head)) // len(line)) + b"\r\nA short body.\r\n"


def many_parts_mail(tag, parts=131_000):
    """About 5 MiB: `parts` tiny text parts in one multipart/mixed."""
    head = (f"From: sender@example.com\r\nTo: desk@corvane.example\r\nSubject: parts\r\n"
            f"Message-ID: <{tag}@example.com>\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n").encode()
    return head + b"--b\r\nContent-Type: text/plain\r\n\r\nxxxxxx\r\n" * parts + b"--b--\r\n"


# ---- one measured case ---------------------------------------------------------------

class Measure:
    """Idle RSS now, the peak from now on, and the RSS SETTLE seconds after done()."""

    def __init__(self, pid):
        self.pid = pid
        self.idle = status_kib(pid, "VmRSS:")
        self.meter = PeakMeter(pid)

    def done(self):
        self.peak = self.meter.peak_kib()
        time.sleep(SETTLE)
        self.after = status_kib(self.pid, "VmRSS:")
        return self


def settle(cv):
    """Lets a fresh Corvane finish its start before the idle figure."""
    cv.wait_for_log("Corvane is running", timeout=30)
    time.sleep(1.5)


def stored_mail_file(cv, message_id):
    rows = cv.db.query("SELECT file_path FROM inbox WHERE message_id = ?", message_id)
    return os.path.join(cv.workdir, rows[0]["file_path"]) if rows else None


def intake_run(ca, dovecot, mail, message_id):
    cfg = test_config()
    work = WorkDir("corvane-memory-")
    cv = Corvane(cfg, workdir=work.path, env={"SSL_CERT_FILE": ca.ca_cert})
    try:
        cv.prepare()
        cv.db.add_employee("desk", PASSWORD)
        cfg["imap"].update({"host": "127.0.0.1", "port": dovecot.imaps_port, "username": IMAP_USER,
                            "password": IMAP_PASSWORD, "poll_interval": 1})
        write_config(work.path, cfg)
        cv.start()
        settle(cv)
        m = Measure(cv.proc.pid)
        dovecot.append(IMAP_USER, mail)
        wait_until(lambda: stored_mail_file(cv, message_id), timeout=TIMEOUT, what="the mail stored")
        m.done()
        size = os.path.getsize(stored_mail_file(cv, message_id))
        if size != len(mail):
            raise AssertionError(f"the stored file has {size} octets of {len(mail)}")
        return m
    finally:
        cv.__exit__(None, None, None)
        dovecot.expunge_all(IMAP_USER)
        work.cleanup()


def console_request(port, method, path, body=None, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    headers = {"Host": f"127.0.0.1:{port}"}
    if cookie:
        headers["Cookie"] = cookie
    if body is not None:
        body = urllib.parse.urlencode(body)
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def view_run(ca, mail):
    cfg = test_config()
    cv = with_stored_mail(ca, cfg, mail)
    try:
        cv.start()
        cv.wait_for_admin(timeout=30)
        settle(cv)
        port = cfg["admin"]["port"]
        resp, _ = console_request(port, "POST", "/login", {"username": "admin", "password": "tulip"})
        cookie = resp.getheader("Set-Cookie").split(";")[0]
        time.sleep(0.5)
        m = Measure(cv.proc.pid)
        resp, page = console_request(port, "GET", "/inbox/1", cookie=cookie)
        m.done()
        announced = int(resp.getheader("Content-Length") or -1)
        if resp.status != 200 or announced != len(page):
            raise AssertionError(f"the view answered {resp.status} with {len(page)} octets of {announced}")
        return m
    finally:
        cv.__exit__(None, None, None)


def retr_run(ca, mail):
    cfg = test_config(pop3={"enable_tls": False}, system={"hide_external_addresses": True})
    cv = with_stored_mail(ca, cfg, mail)
    try:
        cv.start()
        wait_for_port(cfg["pop3"]["port"], proc=cv.proc)
        settle(cv)
        sock = socket.create_connection(("127.0.0.1", cfg["pop3"]["port"]), timeout=TIMEOUT)
        f = sock.makefile("rb")
        expect(f, b"+OK")
        sock.sendall(f"USER desk\r\nPASS {PASSWORD}\r\n".encode())
        expect(f, b"+OK")
        expect(f, b"+OK")
        time.sleep(0.5)
        m = Measure(cv.proc.pid)
        sock.sendall(b"RETR 1\r\n")
        read_retr(f)  # checks the octets against the +OK line's
        sock.sendall(b"QUIT\r\n")
        sock.close()
        m.done()
        return m
    finally:
        cv.__exit__(None, None, None)


def data_line_run(ca, sink_port, size):
    cv = start_corvane(ca, relay_config(sink_port))
    cfg = cv.cfg
    try:
        cv.db.add_employee("alice", PASSWORD)
        cv.start()
        wait_for_port(cfg["smtp"]["relay_port"], proc=cv.proc)
        settle(cv)
        client = RelaySession(cfg["smtp"]["relay_port"], 0)
        time.sleep(0.5)
        m = Measure(cv.proc.pid)
        client.send(b"x" * size + b"\r\n.\r\n")
        m.done()
        m.reply = client.reply.decode("ascii", "replace").strip()
        return m
    finally:
        cv.__exit__(None, None, None)


# ---- the rows -------------------------------------------------------------------------

def rows_of(name, size, runs, extra="", goal=4):
    growth = [m.peak - m.idle for m in runs]
    value, spread_note = spread(growth, 1024)
    ratios = [g * 1024 / size for g in growth]
    ratio = statistics.median(ratios)
    ratio_spread = f"{min(ratios):.2f}–{max(ratios):.2f}" if len(ratios) > 1 else "one run"
    after = [m.after / m.idle for m in runs]
    after_value, after_spread = spread(after, 1, 2)
    return [
        {"name": f"Memory: {name}, peak RSS growth", "value": value, "unit": "MiB",
         "note": note(f"mail {size / MIB:.1f} MiB", f"growth ÷ mail {ratio:.2f} ({ratio_spread})",
                      f"goal at most {goal}", spread_note, extra)},
        {"name": f"Memory: {name}, RSS {SETTLE:.0f} s after ÷ idle", "value": after_value, "unit": "x",
         "note": note(f"idle {statistics.median(m.idle for m in runs) / 1024:.1f} MiB", "goal at most 1.5",
                      after_spread)},
    ]


def main():
    opts = parse_args(__doc__)
    use_corvane(opts.corvane)
    scratch = WorkDir("corvane-memory-bench-")
    rows, methods = [], set()
    try:
        ca = TestCA(scratch.join("ca"))
        with Dovecot(ca, users={IMAP_USER: IMAP_PASSWORD}) as dovecot:
            for mib in (1, 5, 20):
                runs = []
                for k in range(opts.runs):
                    tag = f"head{mib}-{k}"
                    runs.append(intake_run(ca, dovecot, header_block_mail(mib * MIB, tag), f"<{tag}@example.com>"))
                    methods.add(runs[-1].meter.method)
                rows += rows_of(f"intake of a {mib} MiB header block", len(header_block_mail(mib * MIB, "x")), runs)
            runs = []
            for k in range(opts.runs):
                tag = f"parts-{k}"
                runs.append(intake_run(ca, dovecot, many_parts_mail(tag), f"<{tag}@example.com>"))
            rows += rows_of("intake of 131,000 parts", len(many_parts_mail("x")), runs)

        parts = many_parts_mail("view")
        rows += rows_of("console view of 131,000 parts", len(parts), [view_run(ca, parts) for _ in range(opts.runs)])

        retr = header_block_mail(25 * MIB, "retr")
        rows += rows_of("POP3 RETR of a 25 MiB header block, hiding on", len(retr),
                        [retr_run(ca, retr) for _ in range(opts.runs)])

        with UpstreamSink(ca) as sink:
            runs = [data_line_run(ca, sink.port, 40 * MIB) for _ in range(opts.runs)]
            replies = sorted({m.reply for m in runs})
            rows += rows_of("one DATA line of 40 MiB to the relay", 40 * MIB, runs,
                            "the relay answered " + " / ".join(replies), goal=2)
    finally:
        scratch.cleanup()
    report("Memory", "Memory of awkward mails", rows, methods, opts.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
