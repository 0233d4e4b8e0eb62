"""Mails accepted per second by Corvane's SMTP relay, beside Postfix's smtpd
relaying the same load to the same upstream sink in the same run, and beside
the relay's floor: the sink alone, one TLS + AUTH conversation per mail.

    CORVANE_BIN=build/corvane /usr/bin/python3 bench/smtp_bench.py [--clients 8] [--mails 200]
        [--per-connection 20] [--size 20000] [--pairs 3] [--json FILE]

The sink is a real SMTP server with implicit TLS and AUTH on 127.0.0.1
(aiosmtpd, in a process of its own). Every client connection logs in with
AUTH LOGIN on both sides, then sends --per-connection mails: Corvane checks
the employee's bcrypt hash; Postfix's smtpd checks the same hash through
Dovecot's auth service (SASL). Corvane sends each mail upstream before it
answers; Postfix queues it and relays it afterwards, so the comparison is
what an employee's client waits for. Corvane, Postfix and the floor run as
interleaved rounds (--pairs), first with the accounts' hashes at bcrypt
cost 4, then at cost 12; the sink drains Postfix's queue between runs.
Prints the medians with their spread, the per-round ratios and the peak RSS
of both (Corvane: VmHWM of its one process; Postfix: the largest sum of
VmRSS over its master and all the daemons below it, sampled every 100 ms).
Never fails a build: it is run by hand.
"""

import argparse
import multiprocessing
import os
import shutil
import signal
import smtplib
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import warnings  # noqa: E402
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

from fixtures.common import Corvane, WorkDir, free_port, test_config, wait_for_port  # noqa: E402
from fixtures.dovecot import Dovecot  # noqa: E402
from fixtures.tls import TestCA  # noqa: E402
from pairs import PAIRS, ClientClock, comparison, interleaved, side, spread_text  # noqa: E402
from peak_rss import TreeSampler, vm_hwm_kib, write_figures  # noqa: E402

UPSTREAM_USER = "office@corp.example"
UPSTREAM_PASSWORD = "upstream-pw"


def mail_text(size, n):
    line = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor %05d\r\n" % n)
    body = line * (size // len(line) + 1)
    return ("From: Alice <alice@corp.example>\r\nTo: bob@ext.example\r\nSubject: Load %d\r\n\r\n" % n
            + body).encode()


def client(args):
    """One client: connections of `per_connection` mails each, every one
    logged in with AUTH LOGIN."""
    port, mails, per_connection, size, index = args
    sent = 0
    while sent < mails:
        with smtplib.SMTP("127.0.0.1", port, timeout=120) as c:
            c.ehlo("bench.example")
            c.user, c.password = "alice", "alice-pw"
            c.auth("LOGIN", c.auth_login, initial_response_ok=False)
            for _ in range(min(per_connection, mails - sent)):
                c.sendmail("alice@corp.example", ["bob@ext.example"], mail_text(size, index * mails + sent))
                sent += 1
    return sent


def floor_client(args):
    """The relay's floor: one implicit-TLS conversation with the sink per
    mail, logged in, as the relay holds for every mail it passes on."""
    port, cafile, mails, size, index = args
    ctx = ssl.create_default_context(cafile=cafile)
    for i in range(mails):
        with smtplib.SMTP_SSL("localhost", port, context=ctx, timeout=120) as c:
            c.login(UPSTREAM_USER, UPSTREAM_PASSWORD)
            c.sendmail("alice@corp.example", ["bob@ext.example"], mail_text(size, index * mails + i))
    return mails


def cpu_seconds(pid):
    """utime + stime of a running process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load(fn, jobs, shares=None, sink=None):
    """Runs the client processes; returns (mails, seconds). With `shares`,
    appends (CPU seconds per wall second per client process, the sink's CPU
    seconds per wall second): near 1 the clients or the sink bound the run."""
    with ClientClock() as clock:
        with multiprocessing.Pool(len(jobs)) as pool:
            sink_start = cpu_seconds(sink.proc.pid) if sink else 0.0
            start = time.monotonic()
            sent = sum(pool.map(fn, jobs))
            seconds = time.monotonic() - start
            sink_used = cpu_seconds(sink.proc.pid) - sink_start if sink else 0.0
        # Leaving the pool reaps its processes, so their CPU time is counted.
    if shares is not None:
        shares.append((clock.cpu / (seconds * len(jobs)), sink_used / seconds))
    return sent, seconds


def blowfish(password, cost):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


SINK = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
from fixtures.smtp_upstream import SmtpUpstream
class CA: pass
ca = CA(); ca.server_cert, ca.server_key = sys.argv[2], sys.argv[3]
up = SmtpUpstream(ca, username=sys.argv[4], password=sys.argv[5]).start()
print(up.port, flush=True)
try:
    while True:
        time.sleep(0.2)
        with open(sys.argv[6] + ".tmp", "w") as f:
            f.write(str(len(up.received())))
        os.replace(sys.argv[6] + ".tmp", sys.argv[6])
except KeyboardInterrupt:
    pass
finally:
    up.stop()
"""


class Sink:
    """The upstream sink in a process of its own, so it does not share the
    load generator's interpreter."""

    def __init__(self, ca, folder):
        self.count_file = os.path.join(folder, "sink.count")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-c", SINK, os.path.join(HERE, "..", "tests", "integration"), ca.server_cert,
             ca.server_key, UPSTREAM_USER, UPSTREAM_PASSWORD, self.count_file], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        wait_for_port(self.port)

    def received(self):
        try:
            with open(self.count_file) as f:
                return int(f.read() or 0)
        except OSError:
            return 0

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


class Postfix:
    """A private Postfix instance: smtpd on 127.0.0.1:port taking mail after
    AUTH (SASL through Dovecot's auth socket), relaying to the sink over
    implicit TLS with SASL, as Corvane does."""

    def __init__(self, folder, ca, sink_port, auth_socket):
        self.dir = folder
        self.port = free_port()
        etc = os.path.join(folder, "etc")
        os.makedirs(etc)
        for sub in ("queue", "data"):
            os.makedirs(os.path.join(folder, sub))
        shutil.chown(os.path.join(folder, "data"), "postfix", "postfix")
        with open("/etc/postfix/master.cf") as f:
            master = f.read()
        lines = []
        for line in master.splitlines():
            fields = line.split()
            if fields and fields[0] == "smtp" and fields[1] == "inet":
                line = "127.0.0.1:%d inet n - n - - smtpd" % self.port
            elif fields and not line.startswith((" ", "\t", "#")) and len(fields) >= 8:
                fields[4] = "n"  # no chroot
                line = " ".join(fields)
            lines.append(line)
        with open(os.path.join(etc, "master.cf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": os.path.join(folder, "queue"),
            "data_directory": os.path.join(folder, "data"),
            "maillog_file": os.path.join(folder, "maillog"),
            "maillog_file_prefixes": folder,
            "myhostname": "bench.localhost",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "mydestination": "",
            "relay_domains": "",
            "alias_maps": "",
            "alias_database": "",
            "local_transport": "error:no local delivery",
            # Relaying only after a log-in, checked by Dovecot's auth service.
            "smtpd_relay_restrictions": "permit_sasl_authenticated, reject",
            "smtpd_sasl_auth_enable": "yes",
            "smtpd_sasl_type": "dovecot",
            "smtpd_sasl_path": auth_socket,
            "smtpd_sasl_security_options": "noanonymous",
            "relayhost": "[localhost]:%d" % sink_port,
            "smtp_host_lookup": "native",
            "smtp_tls_wrappermode": "yes",
            "smtp_tls_security_level": "secure",
            "smtp_tls_CAfile": ca.ca_cert,
            "smtp_sasl_auth_enable": "yes",
            "smtp_sasl_password_maps": "static:%s:%s" % (UPSTREAM_USER, UPSTREAM_PASSWORD),
            "smtp_sasl_security_options": "noanonymous",
            "smtp_sasl_tls_security_options": "noanonymous",
            "message_size_limit": str(50 * 1024 * 1024),
            "shlib_directory": "/usr/lib/postfix",
            "daemon_directory": "/usr/lib/postfix/sbin",
        }
        with open(os.path.join(etc, "main.cf"), "w") as f:
            for k, v in settings.items():
                f.write("%s = %s\n" % (k, v))
        self.etc = etc

    def start(self):
        # Postfix reports fatal errors only to the terminal or syslog.
        run = subprocess.run(["script", "-qc", "postfix -c %s check && postfix -c %s start" % (self.etc, self.etc),
                              "/dev/null"], capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError("postfix did not start: " + run.stdout + run.stderr + self.maillog())
        wait_for_port(self.port, timeout=30)
        return self

    def maillog(self):
        try:
            with open(os.path.join(self.dir, "maillog")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        subprocess.run(["postfix", "-c", self.etc, "stop"], capture_output=True)

    def master_pid(self):
        try:
            with open(os.path.join(self.dir, "queue", "pid", "master.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--mails", type=int, default=200, help="mails of each client")
    parser.add_argument("--per-connection", type=int, default=20, help="mails sent over one logged-in connection")
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--pairs", type=int, default=PAIRS)
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    opts = parser.parse_args()
    if not os.path.exists("/usr/sbin/postfix"):
        # The side-by-side peer is not part of the test packages: CI must not
        # start a system mail service.
        deps = os.path.join(os.path.dirname(os.path.abspath(__file__)), "deps.txt")
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        *open(deps).read().split()], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    total = opts.clients * opts.mails

    work = WorkDir("corvane-smtp-bench-")
    os.chmod(work.path, 0o755)  # Postfix's daemons run as the postfix user
    ca = TestCA(work.join("ca"))
    sink = Sink(ca, work.path)
    postfix = dc = cv = None
    try:
        cfg = test_config(smtp={"host": "localhost", "port": sink.port, "username": UPSTREAM_USER,
                                "password": UPSTREAM_PASSWORD, "from_address": "no-reply@corp.example",
                                "display_name": "Corvane Office"})
        cv = Corvane(cfg, env={"SSL_CERT_FILE": ca.ca_cert})
        cv.prepare()
        cv.env["CORVANE_LOG"] = "warn"
        alice = cv.db.add_employee("alice", "alice-pw", "Alice")
        cv.start()
        wait_for_port(cfg["smtp"]["relay_port"], proc=cv.proc)

        auth_socket = work.join("dovecot-auth")
        os.makedirs(work.join("dovecot"))
        dc = Dovecot(ca, folder=work.join("dovecot"), auth_socket=auth_socket)
        postfix = Postfix(work.join("postfix"), ca, sink.port, auth_socket)
        pf_mem = TreeSampler(postfix.master_pid)
        expected = [0]

        def set_cost(cost):
            stored = blowfish("alice-pw", cost)
            cv.db.execute("UPDATE employees SET password_hash = ? WHERE id = ?", stored, alice)
            with open(os.path.join(dc.folder, "passwd"), "w") as f:
                f.write(f"alice:{{BLF-CRYPT}}{stored}::::::\n")

        def drained():
            # Postfix relays after its replies: its queue reaches the sink
            # before the next run starts.
            deadline = time.monotonic() + 300
            while sink.received() < expected[0] and time.monotonic() < deadline:
                time.sleep(0.2)

        shares = {}  # (side, cost): [(client share, sink share)] of each run

        def relay(port, name, cost):
            def run():
                sent, seconds = load(client, [(port, opts.mails, opts.per_connection, opts.size, i)
                                              for i in range(opts.clients)],
                                     shares.setdefault((name, cost), []), sink)
                expected[0] += sent
                drained()
                return sent / seconds
            return run

        def floor():
            sent, seconds = load(floor_client, [(sink.port, ca.ca_cert, opts.mails, opts.size, i)
                                                for i in range(opts.clients)],
                                 shares.setdefault(("floor", 4), []), sink)
            expected[0] += sent
            return sent / seconds

        set_cost(4)
        dc.start()
        postfix.start()
        comparisons, rows, results = [], [], {}
        with pf_mem:
            for cost in (4, 12):
                set_cost(cost)
                sides = {"Corvane": relay(cfg["smtp"]["relay_port"], "Corvane", cost),
                         "Postfix": relay(postfix.port, "Postfix", cost)}
                if cost == 4:
                    sides["floor"] = floor
                results[cost] = interleaved(sides, opts.pairs)
        rss = vm_hwm_kib(cv.proc.pid)
        load_text = "%d clients x %d mails of about %d bytes, AUTH LOGIN every %d mails" % (
            opts.clients, opts.mails, opts.size, opts.per_connection)
        floor_side = side("floor", results[4]["floor"], "mails/s",
                          note="the sink alone: one implicit-TLS conversation with AUTH per mail")
        for cost in (4, 12):
            cv_side = side("Corvane", results[cost]["Corvane"], "mails/s", peak_rss_kib=rss, rss_method="VmHWM",
                           note="each sent upstream before the reply")
            pf_side = side("Postfix", results[cost]["Postfix"], "mails/s", peak_rss_kib=pf_mem.peak_kib,
                           peak_pss_kib=pf_mem.peak_pss_kib, rss_method=pf_mem.method(),
                           note="queued, relayed afterwards; SASL through Dovecot's auth")
            comparisons.append(comparison(
                f"SMTP relay, bcrypt cost {cost}: mails accepted, {load_text}", cv_side, pf_side,
                "Corvane: the upstream conversation per mail (see its floor); Postfix: its queue, "
                "the upstream send comes after the reply" + (" ; both: bcrypt" if cost == 12 else "")))
            if cost == 4:
                comparisons.append(comparison(f"SMTP relay, bcrypt cost 4, against its floor: {load_text}",
                                              cv_side, floor_side,
                                              "the design's floor: one TLS + AUTH upstream conversation "
                                              "per mail"))
            print("bcrypt cost %d, %s, %d interleaved rounds (median, spread):" % (cost, load_text, opts.pairs))
            print("  corvane  %s mails/s" % spread_text(cv_side, "{:,.1f}"))
            print("  postfix  %s mails/s" % spread_text(pf_side, "{:,.1f}"))
            if cost == 4:
                print("  floor    %s mails/s" % spread_text(floor_side, "{:,.1f}"))
        for c in comparisons:
            print("  %s: ratio %.2f (%.2f-%.2f)" % (c["title"], c["ratio"], c["ratio_low"], c["ratio_high"]))
        print("corvane peak RSS: %.1f MiB" % (rss / 1024))
        print("postfix peak RSS: %.1f MiB (sum over %d processes)" % (pf_mem.peak_kib / 1024, pf_mem.peak_processes))
        for (name, cost), values in shares.items():
            client_share = max(v[0] for v in values)
            sink_share = max(v[1] for v in values)
            print("  bcrypt cost %d, %s: client CPU/wall %.2f, sink CPU/wall %.2f" % (cost, name, client_share,
                                                                                      sink_share))
            for what, value, note in (
                    ("client CPU ÷ wall per client process", client_share,
                     "the largest of the runs; near 1 the client processes bound the run, well below 1 they did not"),
                    ("sink CPU ÷ wall", sink_share,
                     "the largest of the runs; the sink is one process: near 1 it bounds the run")):
                rows.append({"name": f"SMTP relay, bcrypt cost {cost}: {what}, {name}", "value": round(value, 2),
                             "unit": "", "note": note})
        got = sink.received()
        print("sink received %d of %d mails" % (got, expected[0]))
        rows.append({"name": "SMTP relay: mails at the sink", "value": got, "unit": "mails",
                     "note": "of %d sent through Corvane, Postfix and the floor client" % expected[0]})
        if opts.json:
            write_figures(opts.json, "smtp", "SMTP relay", None, None, rows,
                          {"clients": opts.clients, "mails": opts.mails, "per_connection": opts.per_connection,
                           "size": opts.size, "pairs": opts.pairs, "total": total}, comparisons)
    finally:
        if postfix:
            postfix.stop()
        if dc:
            dc.stop()
        if cv:
            cv.stop()
            cv.__exit__(None, None, None)
        sink.stop()
        work.cleanup()


if __name__ == "__main__":
    main()
