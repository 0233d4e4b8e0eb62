"""Side-by-side measurement for the benchmarks: the two sides run in
interleaved pairs (Corvane, peer, Corvane, peer, ...) so that a change in the
machine's load falls on both, and each side is reported as the median of its
runs with their spread (lowest and highest), never the best.

    runs = interleaved({"Corvane": run_corvane, "Dovecot": run_dovecot}, pairs=5)
    side = summary(runs["Corvane"])   # {"median": .., "low": .., "high": .., "runs": [..]}
    ratio = ratio_summary(runs["Corvane"], runs["Dovecot"])
    row = comparison(title, side("Corvane", runs["Corvane"], unit), ..., bound, load=runs.load)

Each run function returns one throughput figure (higher is better).

Timed phases: the timing code calls record_phase(seconds) for every phase
it times (harness.barrier_run does it for its clients). A phase shorter than
MIN_PHASE (0.5 s) is too short to time well: it is reported on stderr, and
the row it belongs to carries "short_phase" (run-all marks it).

The machine's load: interleaved() reads the 1-minute load average before
and after a row's rounds, and while they run it samples, every second, the
load of other work: the runnable tasks (state R) of every process that is
not this benchmark's own (this process and all its descendants: clients,
servers, peers; a peer that runs as a daemon outside them is named with
own_process(pid)), counted in one pass over /proc, so that the tasks of
busy clients and servers that sleep and wake between two readings do not
count as other work. The load average itself is not the
test, as the benchmark's own tasks count in it: 16 clients and 16 Dovecot
processes alone lift it over 4 on an otherwise quiet machine. The row
counts as run under load when the mean of other work's runnable tasks
exceeded the CPUs this benchmark leaves to the rest of the machine
(BENCH_FREE_CORES, which bench/run-all sets to the machine's CPUs minus the
CPUs it was given; without it, the same figure of this process), or, when
the benchmark holds every CPU (no free core), the machine's CPU count: then
other work took CPU time from the benchmark's own cores. A row run under
load is run again, whole, at most BENCH_LOAD_RERUNS (2) more times, and the
last run is kept; when it was still under load its `load["loaded"]` is
True. `load` = {"before", "after" (1-minute load averages), "others" (the
mean runnable tasks of other work), "free_cores", "reruns", "loaded"}.
"""

import os
import resource
import statistics
import sys
import threading
import time

from peak_rss import Sampler, process_tree

PAIRS = int(os.environ.get("BENCH_PAIRS", "5"))
MIN_PHASE = 0.5  # seconds: the shortest timed phase a row may rest on
LOAD_RERUNS = int(os.environ.get("BENCH_LOAD_RERUNS", "2"))

_phases = []  # the phases timed by the run in progress
_own_roots = set()  # processes of the benchmark outside its own tree (daemons)


def record_phase(seconds):
    """Notes one timed phase of the run in progress (of interleaved())."""
    _phases.append(seconds)


class Runs(list):
    """One side's figures, a run each; `phases` holds the shortest timed
    phase of each run (None for a run that recorded none)."""

    def __init__(self):
        super().__init__()
        self.phases = []


class Rounds(dict):
    """{side name: Runs} of one row; `load` is what the load average was
    (see the module's text)."""

    load = None


def free_cores():
    """The CPUs the benchmark leaves to the rest of the machine."""
    if "BENCH_FREE_CORES" in os.environ:
        return int(os.environ["BENCH_FREE_CORES"])
    return (os.cpu_count() or 1) - len(os.sched_getaffinity(0))


def load_limit(free):
    """The mean runnable tasks of other work above which a row counts as run under load."""
    return free if free > 0 else (os.cpu_count() or 1)


def own_process(pid):
    """Counts `pid` and its descendants as the benchmark's own load: a peer
    that left the benchmark's process tree as a daemon (Postfix's master)."""
    _own_roots.add(pid)


def other_running():
    """The runnable tasks of processes outside this benchmark's own trees,
    the sampler's own thread excepted, in one pass over /proc."""
    own = set().union(*(process_tree(root) for root in {os.getpid(), *_own_roots}))
    me = threading.get_native_id()
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            if int(tid) == me:
                continue
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
            except (OSError, ValueError):
                continue
            # A process started since the trees were read is its parent's.
            if state == "R" and pid not in own and int(ppid) not in own:
                count += 1
    return count


class OtherLoad(Sampler):
    """The runnable tasks of other work while a block runs, sampled every
    `interval` seconds (other_running); `mean` is their average over the block."""

    def __init__(self, interval=1.0):
        super().__init__()
        self._interval = interval
        self._samples = []

    def _run(self):
        while not self._stop.wait(self._interval):
            self._samples.append(other_running())

    @property
    def mean(self):
        return statistics.mean(self._samples) if self._samples else 0.0


def _rounds(sides, pairs):
    out = Rounds((name, Runs()) for name in sides)
    for _ in range(pairs):
        for name, run in sides.items():
            _phases.clear()
            out[name].append(run())
            out[name].phases.append(min(_phases) if _phases else None)
            if _phases and min(_phases) < MIN_PHASE:
                print(f"warning: a timed phase of {name} lasted {min(_phases):.3f} s, under {MIN_PHASE} s",
                      file=sys.stderr, flush=True)
    return out


def interleaved(sides, pairs=PAIRS):
    """Runs every side once per round, in the given order, `pairs` rounds;
    the whole row again while the machine was under load (at most
    LOAD_RERUNS times). Returns a Rounds."""
    free = free_cores()
    limit = load_limit(free)
    for reruns in range(LOAD_RERUNS + 1):
        before = os.getloadavg()[0]
        with OtherLoad() as others:
            out = _rounds(sides, pairs)
        after = os.getloadavg()[0]
        loaded = others.mean > limit
        if not loaded:
            break
        if reruns < LOAD_RERUNS:
            print(f"other work's runnable tasks {others.mean:.1f} above {limit} (load average {before:.1f} → "
                  f"{after:.1f}): the row runs again", file=sys.stderr, flush=True)
    out.load = {"before": before, "after": after, "others": others.mean, "free_cores": free, "reruns": reruns,
                "loaded": loaded}
    return out


def keep_last(notes, pairs):
    """What run functions noted per run beside their figures ({key: [one
    entry a run]}), cut to the runs a row kept: after the row was run again
    only the last `pairs` entries belong to them."""
    for key in notes:
        notes[key][:] = notes[key][-pairs:]


def summary(values):
    return {"median": statistics.median(values), "low": min(values), "high": max(values), "runs": list(values)}


def ratio_summary(ours, theirs):
    """The median of the per-pair ratios, with their spread: each pair ran
    under the same load."""
    return summary([a / b for a, b in zip(ours, theirs) if b])


def spread_text(s, fmt="{:,.0f}"):
    """"median (low–high)" of a summary or a side."""
    mid = s["median"] if "median" in s else s["throughput"]
    return f"{fmt.format(mid)} ({fmt.format(s['low'])}–{fmt.format(s['high'])})"


class ClientClock:
    """Wall time and the CPU time of this process's reaped children (the
    client processes of a multiprocessing pool that ended inside the block).
    client_share = CPU seconds per wall second per client process: well below
    1 means the clients were not what bounded the run."""

    def __enter__(self):
        self._wall = time.monotonic()
        self._cpu = self._children_cpu()
        return self

    def __exit__(self, *exc):
        self.wall = time.monotonic() - self._wall
        self.cpu = self._children_cpu() - self._cpu

    @staticmethod
    def _children_cpu():
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return r.ru_utime + r.ru_stime


def side(name, runs, unit, **extra):
    """One side of a comparison for the figures file: the median as its
    throughput, with the spread and every run, and the shortest timed phase
    of its runs when they recorded any."""
    s = summary(runs)
    phases = [p for p in getattr(runs, "phases", []) if p is not None]
    if phases:
        extra.setdefault("shortest_phase_s", min(phases))
    return dict(name=name, throughput=s["median"], low=s["low"], high=s["high"], runs=s["runs"], unit=unit, **extra)


def comparison(title, corvane, peer, bound, load=None):
    """A row of the results table: both sides, the median of the per-pair
    ratios with their spread, what bounds the figure, the load average of
    the row (Rounds.load) and whether a timed phase of it was too short."""
    r = ratio_summary(corvane["runs"], peer["runs"])
    phases = [s["shortest_phase_s"] for s in (corvane, peer) if s.get("shortest_phase_s") is not None]
    out = {"title": title, "corvane": corvane, "peer": peer, "ratio": r["median"], "ratio_low": r["low"],
           "ratio_high": r["high"], "bound": bound, "load": load}
    if phases:
        out["shortest_phase_s"] = min(phases)
        out["short_phase"] = min(phases) < MIN_PHASE
    return out
