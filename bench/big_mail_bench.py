#!/usr/bin/python3
"""What a big mail costs Corvane in memory, on 127.0.0.1.

1. Relay: one, then four parallel authenticated DATA of 49 MiB of empty
   lines (the worst case for a server that keeps a string per line), each
   relayed to an upstream sink with implicit TLS and AUTH (a small server
   of this script, in a process of its own, that only counts the bytes).
   Goal: RSS growth at most 2 x the mail per session.
2. POP3: four parallel RETR of one 25 MiB mail of empty lines, with address
   hiding off and on. Goal: at most 4 MiB per connection beyond the idle
   figure. Checked: each RETR's octets, dot-unstuffed, against its +OK
   line's, and with hiding off against the mail's.

Each figure is taken from a fresh Corvane: its RSS with the connections
open, logged in and idle, then its peak (VmHWM, reset to the idle figure
through /proc/<pid>/clear_refs just before the load; where that is refused,
VmRSS sampled every 10 ms) while the mails go through. Growth = peak - idle.
Each scenario runs --runs times (3); printed are the median with the
spread.

    /usr/bin/python3 bench/big_mail_bench.py [--corvane build/corvane] [--runs 3] [--json FILE]

Not run in CI: it moves about 1.5 GiB through loopback.
"""

import argparse
import asyncio
import base64
import multiprocessing
import os
import re
import socket
import ssl
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from fixtures import common  # noqa: E402
from fixtures.common import Corvane, WorkDir, free_port, test_config, wait_for_port  # noqa: E402
from fixtures.tls import TestCA  # noqa: E402
from peak_rss import report_rows  # noqa: E402

MIB = 1024 * 1024
RELAY_MAIL = 49 * MIB
POP3_MAIL = 25 * MIB
TIMEOUT = 300.0
UPSTREAM_USER = "office@corp.example"
UPSTREAM_PASSWORD = "upstream-pw"
PASSWORD = "big mail password"


def parse_args(doc=__doc__):
    """--corvane, --runs and --json, for this benchmark or another (its `doc`)."""
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    p.add_argument("--corvane", default=os.environ.get("CORVANE_BIN") or os.path.join(ROOT, "build", "corvane"))
    p.add_argument("--runs", type=int, default=3, help="runs of each scenario")
    p.add_argument("--json", metavar="PATH", help="write the rows as JSON to PATH")
    return p.parse_args()


# ---- memory of one process ---------------------------------------------------------

def status_kib(pid, key):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} for {pid}")


class PeakMeter:
    """The peak RSS of `pid` from now on: VmHWM after resetting it, or the
    largest VmRSS sampled every 10 ms where the reset is refused."""

    def __init__(self, pid):
        self.pid = pid
        self.sampled = 0
        self._stop = threading.Event()
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            self.method = "VmHWM reset before the load"
        except OSError:
            self.method = "VmRSS sampled every 10 ms"
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._stop.is_set():
            try:
                self.sampled = max(self.sampled, status_kib(self.pid, "VmRSS:"))
            except (OSError, RuntimeError):
                return
            self._stop.wait(0.01)

    def peak_kib(self):
        self._stop.set()
        self._thread.join(5)
        if self.method.startswith("VmHWM"):
            return max(status_kib(self.pid, "VmHWM:"), self.sampled)
        return self.sampled


# ---- the upstream sink ---------------------------------------------------------------

def run_sink(port, cert, key, ready):
    """An implicit-TLS SMTP server that logs every client in and counts the
    bytes of each message; in a process of its own."""

    async def serve(reader, writer):
        async def reply(text):
            writer.write(text.encode() + b"\r\n")
            await writer.drain()

        await reply("220 sink ESMTP")
        while True:
            line = await reader.readline()
            if not line:
                break
            verb = line[:4].upper()
            if verb in (b"EHLO", b"HELO"):
                await reply("250-sink\r\n250-AUTH PLAIN LOGIN\r\n250 OK")
            elif verb == b"AUTH":
                # Whatever the credentials: the prompts the mechanism needs, then success.
                words = line.split()
                mechanism = words[1].upper() if len(words) > 1 else b""
                prompts = {(b"PLAIN", 2): ["334 "], (b"LOGIN", 2): ["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"],
                           (b"LOGIN", 3): ["334 UGFzc3dvcmQ6"]}.get((mechanism, len(words)), [])
                for prompt in prompts:
                    await reply(prompt)
                    await reader.readline()
                await reply("235 OK")
            elif verb == b"DATA":
                await reply("354 go on")
                tail = b""
                while not tail.endswith(b"\r\n.\r\n"):
                    chunk = await reader.read(1 << 20)
                    if not chunk:
                        return
                    tail = (tail + chunk)[-5:]
                await reply("250 counted")
            elif verb == b"QUIT":
                await reply("221 bye")
                break
            else:
                await reply("250 OK")
        writer.close()

    async def main():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = await asyncio.start_server(serve, "127.0.0.1", port, ssl=context, limit=1 << 20)
        ready.set()
        async with server:
            await server.serve_forever()

    asyncio.run(main())


# ---- the scenarios -------------------------------------------------------------------

def read_line(f):
    line = f.readline()
    if not line:
        raise ConnectionError("the server closed the connection")
    return line


def expect(f, prefix):
    line = read_line(f)
    if not line.startswith(prefix):
        raise AssertionError(f"expected {prefix!r}, got {line!r}")
    return line


def read_retr(f):
    """Reads a RETR reply to its end from the binary reader `f`; returns the
    text's octets as POP3 counts them (dot-unstuffed, with its CR LF line
    ends), after checking them against the octets the +OK line announced."""
    first = expect(f, b"+OK")
    announced = re.match(rb"\+OK (\d+) octets", first)
    received, stuffed, last = 0, 0, b"\r\n"  # the text starts a line
    while not last.endswith(b"\r\n.\r\n"):
        chunk = f.read1(1 << 20)
        if not chunk:
            raise ConnectionError("RETR cut off")
        received += len(chunk)
        stuffed += (last[-2:] + chunk).count(b"\r\n.")
        last = (last + chunk)[-5:]
    octets = received - 3 - (stuffed - 1)  # the final ".\r\n" is no stuffed line
    if announced and int(announced.group(1)) != octets:
        raise AssertionError(f"RETR gave {octets} octets, its +OK line announced {announced.group(1).decode()}")
    return octets


class RelaySession:
    """One employee logged in with the recipient named, ready for DATA."""

    def __init__(self, port, k):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.f = self.sock.makefile("rb")
        expect(self.f, b"220 ")
        b64 = lambda t: base64.b64encode(t.encode()).decode()  # noqa: E731
        self.sock.sendall(f"EHLO bench.example\r\nAUTH LOGIN {b64('alice')} {b64(PASSWORD)}\r\n"
                          f"MAIL FROM:<alice@corp.example>\r\nRCPT TO:<bob{k}@ext.example>\r\nDATA\r\n".encode())
        for prefix in (b"250-", b"250-", b"250 ", b"235 ", b"250 ", b"250 ", b"354 "):
            expect(self.f, prefix)
        self.reply = None
        self.seconds = None

    def send(self, text):
        t = time.monotonic()
        self.sock.sendall(text)
        self.reply = read_line(self.f)
        self.seconds = time.monotonic() - t
        self.sock.sendall(b"QUIT\r\n")
        self.sock.close()


class Pop3Session:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.f = self.sock.makefile("rb")
        expect(self.f, b"+OK")
        self.sock.sendall(f"USER desk\r\nPASS {PASSWORD}\r\n".encode())
        expect(self.f, b"+OK")
        expect(self.f, b"+OK")
        self.octets = 0
        self.seconds = None

    def retr(self):
        t = time.monotonic()
        self.sock.sendall(b"RETR 1\r\n")
        self.octets = read_retr(self.f)
        self.seconds = time.monotonic() - t
        self.sock.sendall(b"QUIT\r\n")
        self.sock.close()


def parallel(fns):
    errors = []

    def run(fn):
        try:
            fn()
        except Exception as e:  # reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(fn,), daemon=True) for fn in fns]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    if errors or any(t.is_alive() for t in threads):
        raise RuntimeError(f"a client failed: {errors or 'time-out'}")


def use_corvane(path):
    """The fixtures run the Corvane (and Brevin) build at `path`."""
    common.CORVANE_BIN = os.path.abspath(path)
    brevin = os.path.join(os.path.dirname(common.CORVANE_BIN), "brevin")
    if not common.BREVIN_BIN and os.path.exists(brevin):
        common.BREVIN_BIN = brevin


class UpstreamSink:
    """The upstream sink (run_sink) in a process of its own, for a `with` block."""

    def __init__(self, ca):
        self.port = free_port()
        ready = multiprocessing.Event()
        self.proc = multiprocessing.Process(target=run_sink, args=(self.port, ca.server_cert, ca.server_key, ready),
                                            daemon=True)
        self.proc.start()
        if not ready.wait(30):
            self.__exit__()
            sys.exit("the upstream sink did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.join(10)


def relay_config(sink_port):
    """A configuration whose relay sends upstream to the sink."""
    return test_config(smtp={"host": "localhost", "port": sink_port, "username": UPSTREAM_USER,
                             "password": UPSTREAM_PASSWORD, "from_address": "no-reply@corp.example",
                             "display_name": "Corvane Office"})


def start_corvane(ca, cfg):
    cv = Corvane(cfg, env={"SSL_CERT_FILE": ca.ca_cert})
    cv.prepare()
    return cv


def with_stored_mail(ca, cfg, mail):
    """A prepared Corvane (not started) with `mail` as inbox mail 1 (pop3_uid 1) of employee desk."""
    cv = start_corvane(ca, cfg)
    desk = cv.db.add_employee("desk", PASSWORD)
    rel = "emails/inbox/2026-12/big.eml"
    os.makedirs(os.path.join(cv.workdir, os.path.dirname(rel)), exist_ok=True)
    with open(os.path.join(cv.workdir, rel), "wb") as f:
        f.write(mail)
    cv.db.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, "
                  "received_at, pop3_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", "<big@example.com>", desk,
                  "Sender <sender@example.com>", "desk@corvane.example", "big", "./" + rel,
                  "2026-12-01 00:00:00", 1)
    return cv


def relay_run(ca, sink_port, sessions, text):
    """(growth KiB, idle KiB, seconds per mail) of `sessions` parallel DATA of `text`."""
    cfg = relay_config(sink_port)
    cv = start_corvane(ca, cfg)
    try:
        cv.db.add_employee("alice", PASSWORD)
        cv.start()
        wait_for_port(cfg["smtp"]["relay_port"], proc=cv.proc)
        clients = [RelaySession(cfg["smtp"]["relay_port"], k) for k in range(sessions)]
        time.sleep(0.5)
        idle = status_kib(cv.proc.pid, "VmRSS:")
        meter = PeakMeter(cv.proc.pid)
        parallel([lambda c=c: c.send(text) for c in clients])
        peak = meter.peak_kib()
        for c in clients:
            if not c.reply.startswith(b"250 "):
                raise AssertionError(f"the relay answered {c.reply!r}")
        return peak - idle, idle, statistics.median(c.seconds for c in clients), meter.method
    finally:
        cv.__exit__(None, None, None)


def pop3_run(ca, hide, connections, mail):
    """(growth KiB, idle KiB, seconds per RETR) of `connections` parallel RETR of `mail`."""
    cfg = test_config(pop3={"enable_tls": False}, system={"hide_external_addresses": hide})
    cv = with_stored_mail(ca, cfg, mail)
    try:
        cv.start()
        wait_for_port(cfg["pop3"]["port"], proc=cv.proc)
        clients = [Pop3Session(cfg["pop3"]["port"]) for _ in range(connections)]
        time.sleep(0.5)
        idle = status_kib(cv.proc.pid, "VmRSS:")
        meter = PeakMeter(cv.proc.pid)
        parallel([c.retr for c in clients])
        peak = meter.peak_kib()
        for c in clients:
            if not hide and c.octets != len(mail):
                raise AssertionError(f"RETR gave {c.octets} octets of {len(mail)}")
        return peak - idle, idle, statistics.median(c.seconds for c in clients), meter.method
    finally:
        cv.__exit__(None, None, None)


def spread(values, unit_div=1.0, digits=1):
    """The median and, after several runs, a note with their spread."""
    values = [v / unit_div for v in values]
    med = statistics.median(values)
    if len(values) > 1:
        return round(med, digits), f"median of {len(values)}, {min(values):.{digits}f}–{max(values):.{digits}f}"
    return round(med, digits), ""


def note(*parts):
    return "; ".join(p for p in parts if p)


def report(prefix, title, rows, methods, path):
    """Prints (and with a path writes) the rows and how their peaks were taken."""
    rows = rows + [{"name": f"{prefix}: how the peak was taken", "value": "", "unit": "",
                    "note": note(*sorted(methods))}]
    report_rows(f"{title} on 127.0.0.1 ({len(os.sched_getaffinity(0))} CPUs, "
                f"load average {os.getloadavg()[0]:.1f})", rows, path)


def main():
    opts = parse_args()
    use_corvane(opts.corvane)
    scratch = WorkDir("corvane-big-mail-")
    rows, methods = [], set()
    try:
        ca = TestCA(scratch.join("ca"))
        with UpstreamSink(ca) as sink:
            sink_port = sink.port
            # DATA of empty lines only: no header, every line a CR LF.
            text = b"\r\n" * (RELAY_MAIL // 2) + b".\r\n"
            for sessions in (1, 4):
                growth, idle, seconds = [], [], []
                for _ in range(opts.runs):
                    g, i, s, method = relay_run(ca, sink_port, sessions, text)
                    growth.append(g / sessions)
                    idle.append(i)
                    seconds.append(s)
                    methods.add(method)
                value, runs = spread(growth, 1024)
                ratio = statistics.median(growth) * 1024 / RELAY_MAIL
                rows.append({"name": f"Big mail: relay RSS growth per session, {sessions} x 49 MiB DATA of empty lines",
                             "value": value, "unit": "MiB",
                             "note": note(f"{ratio:.2f} x the mail, goal at most 2 x", runs)})
                value, runs = spread(seconds, 1, 2)
                rows.append({"name": f"Big mail: relay time per mail, {sessions} at once (DATA to the 250 reply)",
                             "value": value, "unit": "s", "note": note("upstream send included", runs)})
            rows.append({"name": "Big mail: relay idle RSS with the sessions logged in",
                         "value": round(statistics.median(idle) / 1024, 1), "unit": "MiB", "note": ""})

        head = (b"Return-Path: <sender@example.com>\r\nFrom: Sender <sender@example.com>\r\n"
                b"Reply-To: Sender <sender@example.com>\r\nTo: desk@corvane.example\r\nSubject: big\r\n"
                b"Message-ID: <big@example.com>\r\n\r\n")
        mail = head + b"\r\n" * ((POP3_MAIL - len(head)) // 2)
        for hide in (False, True):
            growth, seconds = [], []
            for _ in range(opts.runs):
                g, i, s, method = pop3_run(ca, hide, 4, mail)
                growth.append(g / 4)
                seconds.append(s)
                methods.add(method)
            value, runs = spread(growth, 1024)
            rows.append({"name": f"Big mail: POP3 RSS growth per connection, 4 x RETR of 25 MiB of empty lines, "
                                 f"hiding {'on' if hide else 'off'}",
                         "value": value, "unit": "MiB", "note": note("beyond the idle figure, goal at most 4 MiB", runs)})
            value, runs = spread(seconds, 1, 2)
            rows.append({"name": f"Big mail: POP3 time per RETR, 4 at once, hiding {'on' if hide else 'off'}",
                         "value": value, "unit": "s", "note": runs})
    finally:
        scratch.cleanup()
    report("Big mail", "Big mails", rows, methods, opts.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
