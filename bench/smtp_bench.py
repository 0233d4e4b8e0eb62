"""The SMTP relay: Corvane beside Postfix and beside the relay's floor, in the same run.

    CORVANE_BIN=build/corvane /usr/bin/python3 bench/smtp_bench.py [--clients 1,8,32] [--mails 1200]
        [--size 20000] [--pairs 3] [--json FILE]

The upstream is a C sink (bench/smtp_sink.c: implicit TLS, any AUTH, every
mail read and thrown away) on the client cores, standing in for the
provider. Every client (bench/smtp_client.c, one process per connection, on
the client cores) logs in with AUTH LOGIN before the barrier, then sends its
share of --mails (at most 300 each) one after the other. Corvane sends each
mail upstream before it answers; Postfix (its smtpd checking the same
bcrypt cost-4 hash through Dovecot's auth) queues it and relays it
afterwards, so the comparison is what an employee's client waits for; its
queue is drained into the sink between runs. The floor is what the relay
must do for every mail, alone: one new implicit-TLS connection with EHLO,
AUTH PLAIN, MAIL, RCPT, DATA and QUIT, by the same C client on the relay's
own cores. Servers (Corvane, Postfix with its Dovecot auth) run on the
server cores. The sides run as interleaved rounds (--pairs) at 1, 8 and 32
clients. Printed: medians with their spread, the per-round ratios, the time
per mail at one client, the CPU cores each side used over the timed phase
(from /proc/<pid>/stat), and the peak RSS of both servers. With
CORVANE_BASELINE_BIN a second Corvane build runs beside the current one.
Never fails a build: it is run by hand.
"""

import argparse
import base64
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
                     corvane_builds, median_shares, on_cpus, shares)
from pairs import PAIRS, comparison, interleaved, side, spread_text  # noqa: E402
from peak_rss import TreeSampler, vm_hwm_kib, write_figures  # noqa: E402

UPSTREAM_USER = "office@corp.example"
UPSTREAM_PASSWORD = "upstream-pw"


def mail_text(size):
    line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt\r\n"
    body = line * (size // len(line) + 1)
    return ("From: Alice <alice@corp.example>\r\nTo: bob@ext.example\r\nSubject: Load\r\n\r\n" + body).encode()


def blowfish(password, cost):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


class Sink:
    """The C sink in a process of its own on the client cores."""

    def __init__(self, binary, ca, folder):
        self.count_file = os.path.join(folder, "sink.count")
        with on_cpus(CLIENT_CPUS):
            self.proc = subprocess.Popen([binary, ca.server_cert, ca.server_key, self.count_file],
                                         stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        wait_for_port(self.port)

    def counts(self):
        """(mails taken, handshakes that resumed a TLS session)."""
        try:
            with open(self.count_file) as f:
                taken, resumed = f.read().split()
                return int(taken), int(resumed)
        except (OSError, ValueError):
            return 0, 0

    def received(self):
        return self.counts()[0]

    def stop(self):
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


ROLES = {"server": ("server", len(SERVER_CPUS)), "clients": ("clients", len(CLIENT_CPUS)),
         "sink": ("sink", len(CLIENT_CPUS))}
FLOOR_ROLES = {"clients": ("floor client", len(SERVER_CPUS)), "sink": ("sink", len(CLIENT_CPUS))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane",
                        default=os.environ.get("CORVANE_BIN", os.path.join(HERE, "..", "build", "corvane")))
    parser.add_argument("--clients", default="1,8,32", help="comma-separated client counts")
    parser.add_argument("--mails", type=int, default=1200, help="mails of each run, shared by its clients")
    parser.add_argument("--size", type=int, default=20000)
    parser.add_argument("--pairs", type=int, default=PAIRS)
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    opts = parser.parse_args()
    if not os.path.exists("/usr/sbin/postfix"):
        # The side-by-side peer is not part of the test packages: CI must not
        # start a system mail service.
        deps = os.path.join(HERE, "deps.txt")
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                        *open(deps).read().split()], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    os.sched_setaffinity(0, CLIENT_CPUS)  # this process hands out the work beside the clients
    counts = [int(x) for x in opts.clients.split(",")]

    work = WorkDir("corvane-smtp-bench-")
    os.chmod(work.path, 0o755)  # Postfix's daemons run as the postfix user
    ca = TestCA(work.join("ca"))
    helpers = build_helpers(work.path)
    mail_file = work.join("mail.txt")
    with open(mail_file, "wb") as f:
        f.write(mail_text(opts.size))
    sink = Sink(helpers["smtp_sink"], ca, work.path)
    postfix = dc = None
    cvs = {}
    try:
        stored = blowfish("alice-pw", 4)
        for label, binary in corvane_builds(opts.corvane):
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
            postfix.start()
        pf_mem = TreeSampler(postfix.master_pid)
        expected = [0]

        def drained():
            # Postfix relays after its replies: its queue reaches the sink
            # before the next run starts.
            deadline = time.monotonic() + 300
            while sink.received() < expected[0] and time.monotonic() < deadline:
                time.sleep(0.1)

        user_b64 = base64.b64encode(b"alice").decode()
        pass_b64 = base64.b64encode(b"alice-pw").decode()
        plain_b64 = base64.b64encode(f"\0{UPSTREAM_USER}\0{UPSTREAM_PASSWORD}".encode()).decode()
        comparisons, rows = [], []
        with pf_mem:
            for n in counts:
                per_client = min(300, max(1, opts.mails // n))
                named_shares, latency, resumptions = {}, {}, {}

                def relay(name, port, servers):
                    def run():
                        argv = [helpers["smtp_client"], "relay", "127.0.0.1", str(port), str(per_client), mail_file,
                                user_b64, pass_b64]
                        resumed = sink.counts()[1]
                        result = barrier_run([argv] * n, dict(servers, sink=sink.proc.pid))
                        named_shares.setdefault(name, []).append(shares(result, list(servers) + ["sink"]))
                        latency.setdefault(name, []).append(result["wall"] / per_client * 1000)
                        expected[0] += n * per_client
                        drained()
                        resumptions.setdefault(name, []).append((sink.counts()[1] - resumed) / (n * per_client))
                        return n * per_client / result["wall"]
                    return run

                def floor():
                    argv = [helpers["smtp_client"], "floor", "127.0.0.1", str(sink.port), str(per_client), mail_file,
                            ca.ca_cert, plain_b64]
                    result = barrier_run([argv] * n, {"sink": sink.proc.pid}, cpus=SERVER_CPUS)
                    named_shares.setdefault("floor", []).append(shares(result, ["sink"]))
                    latency.setdefault("floor", []).append(result["wall"] / per_client * 1000)
                    expected[0] += n * per_client
                    return n * per_client / result["wall"]

                sides = {label: relay(label, cv.cfg["smtp"]["relay_port"], {"server": cv.proc.pid})
                         for label, cv in cvs.items()}
                sides["Postfix"] = relay("Postfix", postfix.port,
                                         {"server": postfix.master_pid(), "auth": dc.proc.pid})
                sides["floor"] = floor
                runs = interleaved(sides, opts.pairs)
                load_text = f"{n} client{'s' if n > 1 else ''} × {per_client} mails of about {opts.size} bytes"
                pf_side = side("Postfix", runs["Postfix"], "mails/s", peak_rss_kib=pf_mem.peak_kib,
                               peak_pss_kib=pf_mem.peak_pss_kib, rss_method=pf_mem.method(),
                               note="queued, relayed afterwards; SASL through Dovecot's auth; bcrypt cost 4")
                floor_side = side("floor", runs["floor"], "mails/s",
                                  note="the relay's own upstream conversation alone (new connection, implicit TLS, "
                                       "EHLO, AUTH PLAIN, MAIL, RCPT, DATA, QUIT per mail), C client on the relay's "
                                       "cores")
                roles_pf = dict(ROLES, auth=("Dovecot auth", len(SERVER_CPUS)))

                def bound(name, roles):
                    return f"{name}: {bound_text(median_shares(named_shares[name]), roles)}"

                made = {}
                for label, cv in cvs.items():
                    made[label] = side(label, runs[label], "mails/s", peak_rss_kib=vm_hwm_kib(cv.proc.pid),
                                       rss_method="VmHWM", note="each mail sent upstream before the reply")
                    suffix = "" if label == "Corvane" else f" ({label})"
                    comparisons.append(comparison(f"SMTP relay, mails accepted, {load_text}{suffix}", made[label],
                                                  pf_side, bound(label, ROLES) + "; " + bound("Postfix", roles_pf)))
                    comparisons.append(comparison(f"SMTP relay against its floor, {load_text}{suffix}", made[label],
                                                  floor_side, bound(label, ROLES) + "; " + bound("floor", FLOOR_ROLES)))
                if "Corvane baseline" in made:
                    comparisons.append(comparison(f"SMTP relay, {load_text}: this build ÷ the baseline",
                                                  made["Corvane"], made["Corvane baseline"], "see the rows above"))
                for name, values in latency.items():
                    rows.append({"name": f"SMTP relay, {load_text}: wall time per mail and client, {name}",
                                 "value": round(statistics.median(values), 2), "unit": "ms",
                                 "note": f"median of the runs ({min(values):.2f}–{max(values):.2f})"})
                    rows.append({"name": f"SMTP relay, {load_text}: busiest client process's CPU ÷ wall, {name}",
                                 "value": round(max(s_["busiest client"] for s_ in named_shares[name]), 2),
                                 "unit": "", "note": "the largest of the runs; near 1 a client bounds the run"})
                for name, values in resumptions.items():
                    rows.append({"name": f"SMTP relay, {load_text}: upstream handshakes that resumed a TLS session, "
                                         f"{name}", "value": round(statistics.median(values), 2), "unit": "per mail",
                                 "note": "counted by the sink"})
                print(f"SMTP relay, {load_text}, {opts.pairs} interleaved rounds (median, spread):")
                for name, s_ in [*made.items(), ("Postfix", pf_side), ("floor", floor_side)]:
                    print(f"  {name:<17} {spread_text(s_, '{:,.1f}')} mails/s, "
                          f"{statistics.median(latency[name]):.2f} ms per mail and client")
                for c in comparisons[-2 * len(made) - ("Corvane baseline" in made):]:
                    print(f"  {c['title']}: {c['ratio']:.2f} ({c['ratio_low']:.2f}–{c['ratio_high']:.2f}); "
                          f"{c['bound']}")
        drained()
        got = sink.received()
        print("sink received %d of %d mails" % (got, expected[0]))
        rows.append({"name": "SMTP relay: mails at the sink", "value": got, "unit": "mails",
                     "note": "of %d sent through Corvane, Postfix and the floor client" % expected[0]})
        if opts.json:
            write_figures(opts.json, "smtp", "SMTP relay", None, None, rows,
                          {"clients": counts, "mails": opts.mails, "size": opts.size, "pairs": opts.pairs},
                          comparisons)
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
