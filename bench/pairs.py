"""Side-by-side measurement for the benchmarks: the two sides run in
interleaved pairs (Corvane, peer, Corvane, peer, ...) so that a change in the
machine's load falls on both, and each side is reported as the median of its
runs with their spread (lowest and highest), never the best.

    runs = interleaved({"Corvane": run_corvane, "Dovecot": run_dovecot}, pairs=3)
    side = summary(runs["Corvane"])   # {"median": .., "low": .., "high": .., "runs": [..]}
    ratio = ratio_summary(runs["Corvane"], runs["Dovecot"])

Each run function returns one throughput figure (higher is better).
"""

import os
import resource
import statistics
import time

PAIRS = int(os.environ.get("BENCH_PAIRS", "3"))


def interleaved(sides, pairs=PAIRS):
    """Runs every side once per round, in the given order, `pairs` rounds."""
    out = {name: [] for name in sides}
    for _ in range(pairs):
        for name, run in sides.items():
            out[name].append(run())
    return out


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
    throughput, with the spread and every run."""
    s = summary(runs)
    return dict(name=name, throughput=s["median"], low=s["low"], high=s["high"], runs=s["runs"], unit=unit, **extra)


def comparison(title, corvane, peer, bound):
    """A row of the results table: both sides, the median of the per-pair
    ratios with their spread, and what bounds the figure."""
    r = ratio_summary(corvane["runs"], peer["runs"])
    return {"title": title, "corvane": corvane, "peer": peer, "ratio": r["median"], "ratio_low": r["low"],
            "ratio_high": r["high"], "bound": bound}
