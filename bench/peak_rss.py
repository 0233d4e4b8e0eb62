"""Peak memory of the servers a benchmark runs, read from /proc (psutil is
not installed here), and the figures file every benchmark can write.

- One process (Corvane): the kernel's own high-water mark, VmHWM.
- A server made of several processes that come and go (Dovecot forks a
  process per POP3 connection, Postfix runs a master and a set of daemons):
  TreeSampler adds up VmRSS over the root process and all its descendants
  every 100 ms and keeps the largest sum. Pages shared between the processes
  (libraries) count once per process, so the figure leans high; the largest
  sum of their proportional set sizes (Pss, shared pages split between the
  sharers, read every 500 ms) is kept beside it.
- A client that runs to its end (fetchmail): ru_maxrss of os.wait4 on it.
"""

import json
import os
import threading


def _status_kib(pid, key, file="status"):
    try:
        with open(f"/proc/{pid}/{file}") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def vm_hwm_kib(pid):
    """Peak resident size of one live process, in KiB (0 when it is gone)."""
    return _status_kib(pid, "VmHWM:")


def _children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def process_tree(root):
    """The pid and all its descendants, walked through /proc/<pid>/task/*/children."""
    tree, frontier = {root}, [root]
    while frontier:
        for child in _children(frontier.pop()):
            if child not in tree:
                tree.add(child)
                frontier.append(child)
    return tree


class Sampler:
    """A thread that runs `_run` beside a `with` block and is stopped (its
    `_stop` set) at the block's end."""

    def __init__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        raise NotImplementedError

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)


class TreeSampler(Sampler):
    """Samples the summed VmRSS of a process tree until stopped.

    `root` is a pid or a function returning one (None while not known)."""

    def __init__(self, root, interval=0.1, pss_every=5):
        super().__init__()
        self._root = root if callable(root) else (lambda: root)
        self._interval = interval
        self._pss_every = pss_every
        self.peak_kib = 0
        self.peak_pss_kib = 0
        self.peak_processes = 0

    def _run(self):
        tick = 0
        while not self._stop.is_set():
            root = self._root()
            tick += 1
            if root:
                pids = process_tree(root)
                total = sum(_status_kib(p, "VmRSS:") for p in pids)
                if total > self.peak_kib:
                    self.peak_kib, self.peak_processes = total, len(pids)
                # Pss costs a walk of each page table: read it less often.
                if tick % self._pss_every == 1:
                    pss = sum(_status_kib(p, "Pss:", "smaps_rollup") for p in pids)
                    self.peak_pss_kib = max(self.peak_pss_kib, pss)
            self._stop.wait(self._interval)

    def method(self):
        """How the figure was taken, for the results table."""
        return f"summed VmRSS of {self.peak_processes} processes, sampled every 100 ms"


def write_figures(path, bench, title, corvane, peer, extra=(), params=None, comparisons=()):
    """Writes one benchmark's figures as JSON for bench/run-all.

    `corvane` and `peer` are dicts with name, throughput, unit, peak_rss_kib
    and rss_method (None when the benchmark has only `comparisons`, built by
    pairs.comparison); `extra` a list of {name, value, unit, note} rows."""
    data = {"bench": bench, "title": title, "params": params or {}, "rows": list(extra),
            "comparisons": list(comparisons)}
    if corvane is not None and peer is not None:
        data.update(corvane=corvane, peer=peer,
                    ratio=corvane["throughput"] / peer["throughput"] if peer.get("throughput") else None)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def report_rows(heading, rows, path=None, comparisons=()):
    """Prints rows of {name, value, unit, note} and the side-by-side
    comparisons (built by pairs.comparison) under `heading` and, with a path,
    writes them as the figures file {"rows": [...], "comparisons": [...]}."""
    width = max(len(r["name"]) for r in rows)
    print(heading)
    for r in rows:
        note = f"  ({r['note']})" if r["note"] else ""
        print(f"  {r['name']:<{width}}  {r['value']:>10} {r['unit']}{note}")
    for c in comparisons:
        print(f"  {c['title']}: Corvane {c['corvane']['throughput']:,.0f}, Dovecot {c['peer']['throughput']:,.0f} "
              f"{c['corvane']['unit']} (medians); ratio {c['ratio']:.2f} ({c['ratio_low']:.2f}-{c['ratio_high']:.2f})")
    if path:
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"rows": rows, "comparisons": list(comparisons)}, f, indent=2)
