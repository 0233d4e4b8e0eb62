"""The SMTP relay: Corvane beside Postfix and beside the relay's floor, in the same run.

    CORVANE_BIN=build/corvane /usr/bin/python3 bench/smtp_bench.py [--clients 1,8,32] [--mails 2400]
        [--size 20000] [--pairs 3] [--terms resume,none] [--json FILE]

The upstream is a C sink (bench/smtp_sink.c: implicit TLS, any AUTH) on the
client cores, standing in for the provider. Every client
(bench/smtp_client.c, one process per connection, on the client cores) logs
in with AUTH LOGIN before the barrier, then sends its share of --mails (at
most 600 each) one after the other, checking the code of every reply.
Corvane sends each mail upstream before it answers; Postfix (its smtpd
checking the same bcrypt cost-4 hash through Dovecot's auth) queues it and
relays it afterwards. The floor is what the relay must do for every mail,
alone: one new implicit-TLS connection with EHLO, AUTH PLAIN, MAIL, RCPT,
DATA and QUIT, by the same C client on the relay's own cores. Servers
(Corvane, Postfix with its Dovecot auth) run on the server cores.

Every side gets the same TLS terms, each row run twice: once with
resumption for every side (the sink keeps sessions and gives tickets;
Corvane resumes its thread's last session, Postfix keeps sessions in its
tlsmgr cache, the floor client offers the session of its last connection)
and once with none (the sink gives no tickets and keeps no sessions). Every
side makes one upstream connection and handshake per mail: Postfix runs
with its connection cache off, and with its high-performance settings
otherwise (in_flow_delay 0, no look-up of the client's name, its whole
relay concurrency from the first mail).

The sink checks each mail (the text after its header block must hash to
the body sent) and records the CLOCK_MONOTONIC time of the last one it
completed. After every run the bench fails unless the sink took exactly
the mails sent, none with another body, one handshake per mail, resumed
as the row's terms say (0.9 per mail or more under resumption, none
otherwise), and unless the timed phase lasted 0.5 s or more. Two rates per
side: mails accepted (the clients' timed phase) and mails reaching the
upstream (from the start of the timed phase to the sink's last mail of the
run; Postfix's queue drains into the sink before the next run starts).

The sides run as interleaved rounds (--pairs) at 1, 8 and 32 clients.
Printed: medians with their spread, the per-round ratios (Corvane ÷
Postfix on both rates, Corvane ÷ its floor on mails accepted), the time
per mail at one client, the resumed handshakes per mail, the CPU cores
each side used over the timed phase and up to the sink's last mail (from
/proc/<pid>/stat) with the busiest client's share, the load figures of
each row, and the peak RSS of both servers. With CORVANE_BASELINE_BIN a
second Corvane build runs beside the current one. Never fails a build: it
is run by hand.
"""

import argparse
import base64
import collections
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import warnings  # noqa: E402
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

from fixtures.common import WorkDir, free_port, test_config, wait_for_port  # noqa: E402
from fixtures.dovecot import Dovecot  # noqa: E402
from fixtures.tls import TestCA  # noqa: E402
from harness import (CLIENT_CPUS, SERVER_CPUS, BinCorvane, barrier_run, bound_text, build_helpers,  # noqa: E402
                     corvane_builds, median_shares, on_cpus, shares, tree_cpu)
from pairs import PAIRS, comparison, interleaved, side, spread_text  # noqa: E402
from peak_rss import TreeSampler, vm_hwm_kib, write_figures  # noqa: E402

UPSTREAM_USER = "office@corp.example"
UPSTREAM_PASSWORD = "upstream-pw"


def mail_text(size):
    line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt\r\n"
    body = line * (size // len(line) + 1)
    return ("From: Alice <alice@corp.example>\r\nTo: bob@ext.example\r\nSubject: Load\r\n\r\n" + body).encode()


def body_digest(text):
    """SHA-256 (hex) of what follows the header block: what the sink must receive of every mail."""
    return hashlib.sha256(text.split(b"\r\n\r\n", 1)[1]).hexdigest()


def blowfish(password, cost):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


SinkCounts = collections.namedtuple("SinkCounts", "taken handshakes resumed bad last")


class Sink:
    """The C sink in a process of its own on the client cores, asked through its standard input."""

    def __init__(self, binary, ca, digest):
        with on_cpus(CLIENT_CPUS):
            self.proc = subprocess.Popen([binary, ca.server_cert, ca.server_key, digest],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        wait_for_port(self.port)

    def _ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError(f"the sink ended ({self.proc.poll()})")
        return answer.split()

    def set_terms(self, terms):
        """"resume": handshakes may resume a TLS session; "none": they may not."""
        if self._ask("terms " + terms) != ["ok"]:
            raise RuntimeError("the sink did not take the TLS terms " + terms)

    def counts(self):
        taken, handshakes, resumed, bad, last = self._ask("count")
        return SinkCounts(int(taken), int(handshakes), int(resumed), int(bad), float(last))

    def wait_for(self, taken, timeout=300):
        """The counts once the sink has taken `taken` mails in all; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.counts()
            if got.taken >= taken:
                return got
            if time.monotonic() > deadline:
                raise RuntimeError(f"the sink took {got.taken} of {taken} mails in {timeout} s")
            time.sleep(0.01)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


class Postfix:
    """A private Postfix instance: smtpd on 127.0.0.1:port taking mail after
    AUTH (SASL through Dovecot's auth socket), relaying to the sink over
    implicit TLS with SASL, as Corvane does. At its best for a relay with
    one relayhost: no delay on the inflow, no look-up of the client's name,
    the relay's full concurrency from its first mail; doing the work the
    others do: one upstream connection and handshake per mail (no
    connection cache), and TLS sessions kept in tlsmgr's cache only under
    terms that resume."""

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
        if not any(line.split()[:1] == ["tlsmgr"] for line in lines):
            raise RuntimeError("master.cf has no tlsmgr: Postfix could keep no TLS sessions")
        with open(os.path.join(etc, "master.cf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.settings = {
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
            # Its high-performance settings: no pause per accepted mail when
            # the queue grows, no reverse look-up of each client, and the
            # relay's whole concurrency at once (a known relayhost needs no
            # slow start).
            "in_flow_delay": "0",
            "smtpd_peername_lookup": "no",
            "initial_destination_concurrency": "20",  # = default_destination_concurrency_limit
            # The same work as the others: a new connection for every mail.
            "smtp_connection_cache_on_demand": "no",
            "smtp_connection_cache_destinations": "",
            "smtp_tls_connection_reuse": "no",
        }
        self.etc = etc

    def start(self, terms):
        """Starts Postfix under the TLS terms ("resume": its client keeps
        sessions in tlsmgr's cache; "none": no session cache)."""
        settings = dict(self.settings)
        if terms == "resume":
            settings["smtp_tls_session_cache_database"] = "btree:" + os.path.join(self.dir, "data", "smtp_scache")
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            for k, v in settings.items():
                f.write("%s = %s\n" % (k, v))
        # Postfix reports fatal errors only to the terminal or syslog.
        run = subprocess.run(["script", "-qc", "postfix -c %s check && postfix -c %s start" % (self.etc, self.etc),
                              "/dev/null"], capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError("postfix did not start: " + run.stdout + run.stderr + self.maillog())
        wait_for_port(self.port, timeout=30)
        return self

    def restart(self, terms):
        self.stop()
        with on_cpus(SERVER_CPUS):
            self.start(terms)

    def maillog(self):
        try:
            with open(os.path.join(self.dir, "maillog")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """Stops Postfix and waits (at most 30 s) until its master has ended."""
        pid = self.master_pid()
        subprocess.run(["postfix", "-c", self.etc, "stop"], capture_output=True)
        deadline = time.monotonic() + 30
        while pid and time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)

    def master_pid(self):
        try:
            with open(os.path.join(self.dir, "queue", "pid", "master.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None


ROLES = {"server": ("server", len(SERVER_CPUS)), "clients": ("clients", len(CLIENT_CPUS)),
         "sink": ("sink", len(CLIENT_CPUS))}
FLOOR_ROLES = {"clients": ("floor client", len(SERVER_CPUS)), "sink": ("sink", len(CLIENT_CPUS))}
# The TLS terms of the upstream, each given to every side in turn.
TERMS = {"resume": "TLS resumption for every side", "none": "no TLS resumption"}
MIN_PHASE = 0.5  # seconds: a shorter timed phase measures mostly its start and its end
MAX_PER_CLIENT = 600


class Measured(float):
    """One run of a side: its mails accepted per second (the figure the
    pairing compares), with what else the run measured as attributes."""

    def __new__(cls, accepted, **extra):
        self = super().__new__(cls, accepted)
        self.__dict__.update(extra)
        return self


class Runner:
    """Runs the timed phases against the one sink and checks, after each,
    what reached it: every mail sent, no other, each with the body sent,
    one upstream handshake per mail, resumed as the row's terms say."""

    def __init__(self, sink):
        self.sink = sink
        self.expected = 0  # mails sent through every side so far

    def run(self, what, argvs, servers, terms, cpus=None):
        """`what` names the side and row in a failure; `servers` is
        {name: pid, or a function returning one} of the side's server
        trees. Returns a Measured."""
        sink = self.sink
        before = sink.counts()
        if before.taken != self.expected:
            raise RuntimeError(f"before {what}: the sink took {before.taken} mails, {self.expected} were sent")
        trees = dict(servers, sink=sink.proc.pid)
        result = barrier_run(argvs, trees, cpus=cpus)
        pids = {name: (tree() if callable(tree) else tree) for name, tree in trees.items()}
        phase_end = {name: tree_cpu(pid) for name, pid in pids.items() if pid}
        sent = sum(int(line[0]) for line in result["lines"])
        if sent != sum(int(argv[4]) for argv in argvs):
            raise RuntimeError(f"{what}: the clients sent {sent} mails, not the {len(argvs)} × {argvs[0][4]} asked")
        if result["wall"] < MIN_PHASE:
            raise RuntimeError(f"{what}: a timed phase of {result['wall']:.2f} s, under {MIN_PHASE} s "
                               f"(give more mails)")
        self.expected += sent
        after = sink.wait_for(self.expected)  # a queueing relay drains into the sink
        drained = {name: tree_cpu(pid) for name, pid in pids.items() if pid}
        if after.taken != self.expected:
            raise RuntimeError(f"{what}: the sink took {after.taken} mails, {self.expected} were sent")
        if after.bad:
            raise RuntimeError(f"{what}: {after.bad} mails reached the sink with a body other than the one sent")
        handshakes = (after.handshakes - before.handshakes) / sent
        resumed = (after.resumed - before.resumed) / sent
        if handshakes != 1:
            raise RuntimeError(f"{what}: {handshakes:.3f} upstream TLS handshakes per mail, not one")
        if (terms == "resume" and resumed < 0.9) or (terms == "none" and resumed > 0):
            raise RuntimeError(f"{what}: {resumed:.3f} of the upstream handshakes per mail resumed a TLS session: "
                               f"not the terms of the row ({TERMS[terms]})")
        # The CPU shares up to the sink's last mail: the servers' time after
        # the timed phase added to theirs within it.
        started = min(float(line[3]) for line in result["lines"])
        to_upstream = dict(result, wall=after.last - started,
                           server_cpu={name: cpu + drained[name] - phase_end[name]
                                       for name, cpu in result["server_cpu"].items()})
        return Measured(sent / result["wall"], upstream=sent / to_upstream["wall"], resumed=resumed,
                        wall=result["wall"], shares=shares(result, list(trees)),
                        upstream_shares=shares(to_upstream, list(trees)))


def spread_of(values, fmt="{:.2f}"):
    return f"median of the runs ({fmt.format(min(values))}–{fmt.format(max(values))})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane",
                        default=os.environ.get("CORVANE_BIN", os.path.join(HERE, "..", "build", "corvane")))
    parser.add_argument("--clients", default="1,8,32", help="comma-separated client counts")
    parser.add_argument("--mails", type=int, default=2400,
                        help=f"mails of each run, shared by its clients (at most {MAX_PER_CLIENT} each)")
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--pairs", type=int, default=PAIRS)
    parser.add_argument("--terms", default=",".join(TERMS), help="comma-separated TLS terms: resume, none")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    opts = parser.parse_args()
    began = time.monotonic()
    if not os.path.exists("/usr/sbin/postfix"):
        # The side-by-side peer is not part of the test packages: CI must not
        # start a system mail service.
        deps = os.path.join(HERE, "deps.txt")
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        *open(deps).read().split()], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    os.sched_setaffinity(0, CLIENT_CPUS)  # this process hands out the work beside the clients
    counts = [int(x) for x in opts.clients.split(",")]
    terms_list = opts.terms.split(",")
    if not terms_list or any(t not in TERMS for t in terms_list):
        parser.error("--terms takes resume and none")

    work = WorkDir("corvane-smtp-bench-")
    os.chmod(work.path, 0o755)  # Postfix's daemons run as the postfix user
    ca = TestCA(work.join("ca"))
    helpers = build_helpers(work.path)
    mail_file = work.join("mail.txt")
    text = mail_text(opts.size)
    with open(mail_file, "wb") as f:
        f.write(text)
    sink = Sink(helpers["smtp_sink"], ca, body_digest(text))
    runner = Runner(sink)
    postfix = dc = None
    cvs = {}
    try:
        stored = blowfish("alice-pw", 4)
        for label, binary in corvane_builds(os.path.abspath(opts.corvane)):
            cfg = test_config(smtp={"host": "localhost", "port": sink.port, "username": UPSTREAM_USER,
                                    "password": UPSTREAM_PASSWORD, "from_address": "no-reply@corp.example",
                                    "display_name": "Corvane Office"})
            cv = BinCorvane(binary, cfg, env={"SSL_CERT_FILE": ca.ca_cert})
            cv.prepare()
            cv.env["CORVANE_LOG"] = "warn"
            cv.db.execute("INSERT INTO employees (username, password_hash, display_name) VALUES (?, ?, ?)",
                          "alice", stored, "Alice")
            cv.start()
            wait_for_port(cfg["smtp"]["relay_port"], proc=cv.proc)
            cvs[label] = cv

        auth_socket = work.join("dovecot-auth")
        os.makedirs(work.join("dovecot"))
        dc = Dovecot(ca, folder=work.join("dovecot"), auth_socket=auth_socket,
                     hashes={"alice": "{BLF-CRYPT}" + stored})
        postfix = Postfix(work.join("postfix"), ca, sink.port, auth_socket)
        with on_cpus(SERVER_CPUS):
            dc.start()
        pf_mem = TreeSampler(postfix.master_pid)

        user_b64 = base64.b64encode(b"alice").decode()
        pass_b64 = base64.b64encode(b"alice-pw").decode()
        plain_b64 = base64.b64encode(f"\0{UPSTREAM_USER}\0{UPSTREAM_PASSWORD}".encode()).decode()
        comparisons, rows = [], []
        with pf_mem:
            for terms in terms_list:
                sink.set_terms(terms)
                postfix.restart(terms)
                for n in counts:
                    per_client = min(MAX_PER_CLIENT, max(1, opts.mails // n))
                    load_text = (f"{n} client{'s' if n > 1 else ''} × {per_client} mails of about {opts.size} bytes, "
                                 f"{TERMS[terms]}")

                    def relay(name, port, servers):
                        argv = [helpers["smtp_client"], "relay", "127.0.0.1", str(port), str(per_client), mail_file,
                                user_b64, pass_b64]
                        return lambda: runner.run(f"{name}, {load_text}", [argv] * n, servers, terms)

                    def floor():
                        argv = [helpers["smtp_client"], "floor", "127.0.0.1", str(sink.port), str(per_client),
                                mail_file, ca.ca_cert, plain_b64] + (["resume"] if terms == "resume" else [])
                        return runner.run(f"floor, {load_text}", [argv] * n, {}, terms, cpus=SERVER_CPUS)

                    sides = {label: relay(label, cv.cfg["smtp"]["relay_port"], {"server": cv.proc.pid})
                             for label, cv in cvs.items()}
                    sides["Postfix"] = relay("Postfix", postfix.port,
                                             {"server": postfix.master_pid, "auth": dc.proc.pid})
                    sides["floor"] = floor
                    runs = interleaved(sides, opts.pairs)
                    load = runs.load

                    extras = {label: dict(peak_rss_kib=vm_hwm_kib(cv.proc.pid), rss_method="VmHWM",
                                          note="each mail sent upstream before the reply")
                              for label, cv in cvs.items()}
                    extras["Postfix"] = dict(peak_rss_kib=pf_mem.peak_kib, peak_pss_kib=pf_mem.peak_pss_kib,
                                             rss_method=pf_mem.method(),
                                             note="queued, relayed afterwards; SASL through Dovecot's auth; "
                                                  "bcrypt cost 4; in_flow_delay 0")
                    extras["floor"] = dict(note="the relay's own upstream conversation alone (new connection, "
                                                "implicit TLS, EHLO, AUTH PLAIN, MAIL, RCPT, DATA, QUIT per mail), "
                                                "C client on the relay's cores")
                    accepted = {name: side(name, [float(v) for v in runs[name]], "mails/s", **extras[name])
                                for name in sides}
                    upstream = {name: side(name, [v.upstream for v in runs[name]], "mails/s", **extras[name])
                                for name in sides}
                    roles = {name: ROLES for name in cvs}
                    roles.update(Postfix=dict(ROLES, auth=("Dovecot auth", len(SERVER_CPUS))), floor=FLOOR_ROLES)

                    def bound(name, which="shares"):
                        used = median_shares([getattr(v, which) for v in runs[name]])
                        return f"{name}: {bound_text(used, roles[name])}"

                    made = []
                    for label in cvs:
                        suffix = "" if label == "Corvane" else f" ({label})"
                        made += [
                            comparison(f"SMTP relay, mails accepted, {load_text}{suffix}", accepted[label],
                                       accepted["Postfix"], bound(label) + "; " + bound("Postfix"), load=load),
                            comparison(f"SMTP relay, mails reaching the upstream, {load_text}{suffix}",
                                       upstream[label], upstream["Postfix"],
                                       "up to the sink's last mail: " + bound(label, "upstream_shares") + "; "
                                       + bound("Postfix", "upstream_shares"), load=load),
                            comparison(f"SMTP relay against its floor, {load_text}{suffix}", accepted[label],
                                       accepted["floor"], bound(label) + "; " + bound("floor"), load=load)]
                    if "Corvane baseline" in cvs:
                        made.append(comparison(f"SMTP relay, {load_text}: this build ÷ the baseline",
                                               accepted["Corvane"], accepted["Corvane baseline"], "see the rows above",
                                               load=load))
                    comparisons += made
                    for name in sides:
                        ms = [v.wall / per_client * 1000 for v in runs[name]]
                        up = [v.upstream for v in runs[name]]
                        resumed = [v.resumed for v in runs[name]]
                        rows += [
                            {"name": f"SMTP relay, {load_text}: wall time per mail and client, {name}",
                             "value": round(statistics.median(ms), 2), "unit": "ms", "note": spread_of(ms)},
                            {"name": f"SMTP relay, {load_text}: mails reaching the upstream, {name}",
                             "value": round(statistics.median(up), 1), "unit": "mails/s",
                             "note": "from the start of the timed phase to the sink's last mail; "
                                     + spread_of(up, "{:.1f}")},
                            {"name": f"SMTP relay, {load_text}: busiest client process's CPU ÷ wall, {name}",
                             "value": round(max(v.shares["busiest client"] for v in runs[name]), 2), "unit": "",
                             "note": "the largest of the runs; near 1 a client bounds the run"},
                            {"name": f"SMTP relay, {load_text}: upstream handshakes that resumed a TLS session, "
                                     f"{name}", "value": round(statistics.median(resumed), 2), "unit": "per mail",
                             "note": "counted by the sink, " + spread_of(resumed)
                                     + "; one upstream connection and handshake per mail, checked"}]
                    print(f"SMTP relay, {load_text}, {opts.pairs} interleaved rounds (median, spread):")
                    if load:
                        print("  load: " + ", ".join(f"{k} {v}" for k, v in load.items()))
                    for name in sides:
                        print(f"  {name:<17} accepted {spread_text(accepted[name], '{:,.1f}')}, reaching the upstream "
                              f"{spread_text(upstream[name], '{:,.1f}')} mails/s; "
                              f"{statistics.median(v.wall for v in runs[name]) / per_client * 1000:.2f} ms per mail "
                              f"and client; {statistics.median(v.resumed for v in runs[name]):.2f} resumed per mail")
                    for c in made:
                        print(f"  {c['title']}: {c['ratio']:.2f} ({c['ratio_low']:.2f}–{c['ratio_high']:.2f}); "
                              f"{c['bound']}")
        got = sink.counts()
        print("sink received %d of %d mails, %d with a body other than the one sent; %.0f s in all"
              % (got.taken, runner.expected, got.bad, time.monotonic() - began))
        if got.taken != runner.expected or got.bad:
            raise RuntimeError("the sink did not receive every mail sent as it was sent")
        rows.append({"name": "SMTP relay: mails at the sink", "value": got.taken, "unit": "mails",
                     "note": "of %d sent through Corvane, Postfix and the floor client, each body as sent"
                             % runner.expected})
        if opts.json:
            write_figures(opts.json, "smtp", "SMTP relay", None, None, rows,
                          {"clients": counts, "mails": opts.mails, "size": opts.size, "pairs": opts.pairs,
                           "terms": terms_list}, comparisons)
    finally:
        if postfix:
            postfix.stop()
        if dc:
            dc.stop()
        for cv in cvs.values():
            cv.stop()
            cv.__exit__(None, None, None)
        sink.stop()
        work.cleanup()


if __name__ == "__main__":
    main()
