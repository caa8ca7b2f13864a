#!/usr/bin/python3
"""Plots the sink benchmark's JSON (capmux_sink_bench --json FILE).

    scripts/plot-bench.py BENCH.json OUT-DIR

Writes into OUT-DIR, one PNG each:
  latency-burst.png, latency-live.png  how many write calls take longer than
                                       x, per sink and picture size
  burst-wall-cpu.png                   wall and CPU time to a closed file, per
                                       sink and recording length (medians,
                                       min-max as error bars)
  live-cpu.png                         CPU a recorded hour costs, live
Prints the machine the figures were measured on (the JSON's "machine" object:
CPU, transparent-huge-page settings, what fresh memory cost), when present.
Matplotlib comes from Debian (python3-matplotlib); scripts/bench.sh installs it.
"""
import collections
import json
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402

SINKS = ["raw", "ffmov", "capmux"]
COLOURS = {"raw": "#999999", "ffmov": "#1f77b4", "capmux": "#d62728"}


def load(path):
    with open(path) as f:
        data = json.load(f)
    return data.get("machine"), data["latency_bin_low_us"], [r for r in data["runs"] if r["ok"]]


def print_machine(machine):
    """One line per group of the machine's figures; older files have none."""
    if not machine:
        return
    print(f"machine: {machine['cpu_model']}, {machine['online_cpus']} CPUs online, "
          f"kernel {machine['kernel_release']}; transparent huge pages {machine['thp_enabled']}, "
          f"defrag {machine['thp_defrag']}")
    print(f"  fresh memory: a 4 KiB page {machine['small_page_touch_ns']:.0f} ns, a madvised 2 MiB page "
          f"{machine['huge_page_touch_us']:.1f} us, {machine['huge_page_backed_share'] * 100:.0f} % backed "
          "by huge pages")


def by(runs, *keys):
    groups = collections.defaultdict(list)
    for run in runs:
        groups[tuple(run[k] for k in keys)].append(run)
    return groups


def plot_latency(bins, runs, mode, out):
    runs = [r for r in runs if r["mode"] == mode]
    sizes = sorted({r["size"] for r in runs}, reverse=True)
    if not sizes:
        return
    fig, axes = plt.subplots(1, len(sizes), figsize=(6 * len(sizes), 4.5), squeeze=False)
    for axis, size in zip(axes[0], sizes):
        for sink in SINKS:
            chosen = [r for r in runs if r["size"] == size and r["sink"] == sink]
            if not chosen:
                continue
            # The longest recording's runs, summed: the most calls.
            longest = max(r["recorded_s"] for r in chosen)
            counts = [0] * len(bins)
            for r in chosen:
                if r["recorded_s"] == longest:
                    counts = [a + b for a, b in zip(counts, r["latency_histogram"])]
            total = sum(counts)
            if total == 0:
                continue
            # The share of calls slower than each bin's lower edge.
            slower, left = [], total
            for count in counts:
                slower.append(left / total)
                left -= count
            points = [(x, y) for x, y in zip(bins, slower) if y > 0]
            axis.step([p[0] for p in points], [p[1] for p in points], where="post", label=sink,
                      color=COLOURS[sink])
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel("write call takes longer than (µs)")
        axis.set_ylabel("share of calls")
        axis.set_title(f"{size}, {mode}")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, f"latency-{mode}.png"), dpi=110)
    plt.close(fig)


def bars(axis, groups, labels, field, ylabel, title):
    """Grouped bars: one group per label, one bar per sink; median and min-max."""
    width = 0.8 / len(SINKS)
    for i, sink in enumerate(SINKS):
        medians, low, high = [], [], []
        for label in labels:
            values = [r[field] for r in groups.get((*label, sink), [])]
            m = statistics.median(values) if values else 0
            medians.append(m)
            low.append(m - min(values) if values else 0)
            high.append(max(values) - m if values else 0)
        xs = [j + (i - 1) * width for j in range(len(labels))]
        axis.bar(xs, medians, width, yerr=[low, high], capsize=3, label=sink, color=COLOURS[sink])
    axis.set_xticks(range(len(labels)))
    axis.set_xticklabels([f"{size}\n{seconds / 60:g} min" for size, seconds in labels])
    axis.set_ylabel(ylabel)
    axis.set_title(title)
    axis.grid(True, axis="y", alpha=0.3)
    axis.legend()


def plot_burst(runs, out):
    runs = [r for r in runs if r["mode"] == "burst"]
    if not runs:
        return
    groups = by(runs, "size", "recorded_s", "sink")
    labels = sorted({(r["size"], r["recorded_s"]) for r in runs}, key=lambda l: (l[0], l[1]))
    fig, axes = plt.subplots(2, 1, figsize=(max(8, 1.6 * len(labels)), 8))
    bars(axes[0], groups, labels, "wall_s", "seconds", "burst: wall time to a closed, durable file")
    bars(axes[1], groups, labels, "cpu_s", "seconds", "burst: CPU time, all threads")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "burst-wall-cpu.png"), dpi=110)
    plt.close(fig)


def plot_live(runs, out):
    runs = [r for r in runs if r["mode"] == "live"]
    if not runs:
        return
    groups = by(runs, "size", "recorded_s", "sink")
    labels = sorted({(r["size"], r["recorded_s"]) for r in runs})
    paces = sorted({r["pace"] for r in runs})
    fig, axis = plt.subplots(figsize=(max(6, 2.5 * len(labels)), 4.5))
    bars(axis, groups, labels, "cpu_s_per_recorded_hour", "CPU seconds per recorded hour",
         "live at " + ", ".join(f"{p:g}x" for p in paces) + " real time: CPU per recorded hour")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "live-cpu.png"), dpi=110)
    plt.close(fig)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    machine, bins, runs = load(sys.argv[1])
    print_machine(machine)
    os.makedirs(sys.argv[2], exist_ok=True)
    plot_latency(bins, runs, "burst", sys.argv[2])
    plot_latency(bins, runs, "live", sys.argv[2])
    plot_burst(runs, sys.argv[2])
    plot_live(runs, sys.argv[2])


if __name__ == "__main__":
    main()
