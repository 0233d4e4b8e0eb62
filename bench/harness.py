"""What the side-by-side benchmarks share beyond the pairing (pairs.py):

- the cores: servers run on BENCH_SERVER_CPUS (default 4,5), clients on
  BENCH_CLIENT_CPUS (default 6,7); `on_cpus(cpus)` pins this process (and so
  everything it starts) while a server or a client is started;
- the C helpers (pop3_client.c, smtp_client.c, smtp_sink.c), built once per
  run with the system's compiler;
- a Corvane of a given binary (`--baseline`: a second build run beside the
  current one);
- `barrier_run`: client processes that log in, print "ready" and wait; the
  timed phase starts when all are ready and ends when all have finished,
  and the CPU time of every server process tree over exactly that phase is
  read from /proc/<pid>/stat; the phase is recorded (pairs.record_phase),
  so that a row resting on a phase under 0.5 s is marked, and those server
  trees count as the benchmark's own load (pairs.own_process), daemons
  among them too;
- `bound_text`: what bounds a run, from those CPU shares.
"""

import contextlib
import os
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from fixtures import common  # noqa: E402
from fixtures.dovecot import Dovecot  # noqa: E402
from pairs import own_process, record_phase  # noqa: E402
from peak_rss import process_tree  # noqa: E402


def _cpus(name, default):
    text = os.environ.get(name, default)
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


SERVER_CPUS = _cpus("BENCH_SERVER_CPUS", "4,5")
CLIENT_CPUS = _cpus("BENCH_CLIENT_CPUS", "6,7")
# One or more other builds, separated by ":" (the first is "the baseline").
BASELINE_BINS = [b for b in os.environ.get("CORVANE_BASELINE_BIN", "").split(":") if b]
CLK_TCK = os.sysconf("SC_CLK_TCK")


@contextlib.contextmanager
def on_cpus(cpus):
    """Pins this process to `cpus` for the block; processes started inside
    keep that affinity."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def build_helpers(folder):
    """The C clients and the sink, built with the system's compiler; returns {name: path}."""
    out = {}
    for name, libs in (("pop3_client", ["-lssl", "-lcrypto"]), ("smtp_client", ["-lssl", "-lcrypto"]),
                       ("smtp_sink", ["-lssl", "-lcrypto", "-lpthread"])):
        out[name] = os.path.join(folder, name)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-I", HERE, "-o", out[name], os.path.join(HERE, name + ".c"),
                        *libs], check=True)
    return out


class BinCorvane(common.Corvane):
    """A Corvane run from a binary of its own (the build under test or the baseline)."""

    def __init__(self, binary, *args, **kwargs):
        self.binary = binary
        super().__init__(*args, **kwargs)

    def start(self):
        saved = common.CORVANE_BIN
        common.CORVANE_BIN = self.binary
        try:
            with on_cpus(SERVER_CPUS):
                return super().start()
        finally:
            common.CORVANE_BIN = saved


def corvane_builds(current):
    """[(label, binary)]: the build under test, and the baselines when given."""
    out = [("Corvane", current)]
    for i, binary in enumerate(BASELINE_BINS):
        out.append(("Corvane baseline" + (f" {i + 1}" if i else ""), binary))
    return out


class BestDovecot(Dovecot):
    """Dovecot in its high-performance set-up: login processes that each
    serve many connections (service_count = 0), one per server core kept
    ready, and one kept pop3 process per connection (client_limit = 1,
    service_count = 0, `connections` of them started ahead)."""

    def __init__(self, *args, connections=16, **kwargs):
        self.connections = connections
        super().__init__(*args, **kwargs)

    def _write_config(self):
        super()._write_config()
        with open(self.conf) as f:
            conf = f.read()
        logins = max(1, len(SERVER_CPUS))
        conf = conf.replace("service pop3-login {\n  chroot =\n  service_count = 0\n  process_min_avail = 1\n",
                            f"service pop3-login {{\n  chroot =\n  service_count = 0\n"
                            f"  process_min_avail = {logins}\n  client_limit = 1000\n")
        conf = conf.replace("service pop3 {\n  service_count = 0\n  client_limit = 16\n}",
                            f"service pop3 {{\n  service_count = 0\n  client_limit = 1\n"
                            f"  process_min_avail = {self.connections}\n  process_limit = {self.connections + 16}\n}}")
        conf += f"\nprotocol pop3 {{\n  mail_max_userip_connections = {self.connections + 4}\n}}\n"
        if "client_limit = 1\n" not in conf:
            raise RuntimeError("the Dovecot configuration did not take the high-performance settings")
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self, timeout=20.0):
        with on_cpus(SERVER_CPUS):
            super().start(timeout)
        # The kept processes are started ahead: wait until they are there.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(process_tree(self.proc.pid)) < self.connections + 2:
            time.sleep(0.1)
        return self


def tree_cpu(pid):
    """CPU seconds of a process and all its descendants (those still running,
    and those that ended and were reaped by their parents)."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(x) for x in fields[11:15])
    return total / CLK_TCK


def barrier_run(argvs, servers, timeout=600, cpus=None):
    """Starts one client process per argv on the client cores (or `cpus`), waits until
    every one has printed "ready" (logged in), then starts them all at once.
    `servers` is {name: pid or callable returning a pid}: the CPU time of
    each tree is read at the start and the end of the timed phase.
    Returns {"wall": seconds, "lines": [last output line of each client],
    "client_cpu": [seconds of each client], "server_cpu": {name: seconds}}."""
    with on_cpus(cpus or CLIENT_CPUS):
        procs = [subprocess.Popen(a, stdin=subprocess.PIPE, stdout=subprocess.PIPE) for a in argvs]
    try:
        deadline = time.monotonic() + 120
        for p in procs:
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                    raise RuntimeError("a client did not get ready in time")
                line = p.stdout.readline()
                if not line:
                    raise RuntimeError(f"a client ended before it was ready ({p.wait()})")
                if line.strip() == b"ready":
                    break
        pids = {n: (s() if callable(s) else s) for n, s in servers.items()}
        for pid in filter(None, pids.values()):
            own_process(pid)  # a daemon among them (Postfix's master) is no other work
        before = {n: tree_cpu(pid) for n, pid in pids.items() if pid}
        start = time.monotonic()
        for p in procs:
            p.stdin.write(b"go\n")
            p.stdin.flush()
        outs = []
        for p in procs:
            out, _ = p.communicate(timeout=timeout)
            outs.append(out)
        wall = time.monotonic() - start
        after = {n: tree_cpu(pid) for n, pid in pids.items() if pid}
        record_phase(wall)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(5)
    for p in procs:
        if p.returncode != 0:
            raise RuntimeError(f"a client failed ({p.returncode})")
    lines = [o.decode().strip().splitlines()[-1].split() for o in outs]
    return {"wall": wall, "lines": lines, "client_cpu": [float(x) for x in _column(lines, "cpu")],
            "server_cpu": {n: after[n] - before[n] for n in before}}


def _column(lines, what):
    # pop3_client: MESSAGES BYTES CPU; smtp_client: MAILS CPU MEDIAN_MS
    if len(lines[0]) == 3 and "." in lines[0][2] and "." not in lines[0][1]:
        return [l[2] for l in lines]
    return [l[1] for l in lines]


def shares(run, server_names):
    """CPU shares of a run: cores used by each server tree and by all the
    clients together, and the busiest single client (0..1)."""
    wall = run["wall"]
    out = {n: run["server_cpu"].get(n, 0.0) / wall for n in server_names}
    out["clients"] = sum(run["client_cpu"]) / wall
    out["busiest client"] = max(run["client_cpu"]) / wall
    return out


FULL = 0.85  # a side that used this share of its cores bounds the run


def bound_text(median_shares, roles):
    """What bounds a row, from the median CPU shares of its runs.
    `roles` is {name in the shares: (what it is, cores it may use)}."""
    parts, full = [], []
    for name, (what, cores) in roles.items():
        used = median_shares.get(name)
        if used is None:
            continue
        parts.append(f"{what} {used:.2f} of {cores}")
        if used >= FULL * cores:
            full.append(what)
    busiest = median_shares.get("busiest client")
    if busiest is not None and busiest >= FULL:
        full.append("one client process")
    head = ("bound by " + " and ".join(full)) if full else \
        "no side's CPUs full: bound by waits (round trips, disk flushes)"
    return f"{head} (CPU cores used: {', '.join(parts)})"


def median_shares(share_list):
    keys = share_list[0].keys()
    return {k: sorted(s[k] for s in share_list)[len(share_list) // 2] for k in keys}
