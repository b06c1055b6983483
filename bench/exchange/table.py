"""The Markdown tables of exchange benchmark runs.

    python3 table.py [--senders N,...] [--threads N,...] [--summary FILE]
                     RUN_DIR...

Each RUN_DIR holds what one run of qorvmail_exchange_bench wrote: the
rounds (one.tsv, with the one-sender pairs, and many.tsv, with the pairs of
many senders, processes or threads; one file may hold both), the single
round trips of the one-sender pairs (latencies.tsv) and, optionally, a
line saying where and under what load it ran (placement.txt). --senders
and --threads give the counts of sending processes and of sending threads
of one process whose tables to write (default: 64 processes).

A ratio cell of a single run reads "median (first quartile-third
quartile)" of the per-round ratios of a pair; over several runs it reads
"median (lowest-highest)" of the runs' medians, so that a figure is what
the runs saw, not one lucky run. A median that misses its goal is bold,
and the tables end with the goals missed. --summary writes a smaller
table of the exchange and its peers against the floor to FILE, for the
README.
"""

import argparse
import os
import sys
from collections import defaultdict
from math import inf

PEERS = (("exchange", "exchange"), ("zmq", "ZeroMQ"), ("nng", "nng"),
         ("grpc", "gRPC"), ("exchange-spin", "exchange, spin 50 µs"))
# Rows of the exchange under another setting, which the others are not
# held against.
SETTINGS = ("exchange-spin",)
OVERS = ("unix", "tcp")
SIZES = (40, 4096, 65536, 1048576)

# The exchange's goals: one sender within this of the floor's time, many
# at least this share of the floor's messages, host CPU within this of
# the floor's, and ahead of every peer.
ONE_SENDER_GOAL = 1.10
MANY_SENDERS_GOAL = 0.95
CPU_GOAL = 1.2
# The spinning exchange's goal: a 40-byte round trip, sender and host on
# cores of their own, within this of the blocking floor's.
SPIN_GOAL = 1 / 2


def quantile(values, q):
    """The q-quantile of `values`, interpolated between neighbours."""
    ordered = sorted(values)
    at = q * (len(ordered) - 1)
    low = int(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


def records(path):
    """The tab-separated fields of each line of `path` but comments."""
    if not os.path.exists(path):
        return
    with open(path) as lines:
        for line in lines:
            if line.strip() and not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def parse_name(name):
    """(peer, over, size, senders, threads) of a pair's name."""
    peer, over, size, count = name.replace(":floor", "").split("/")
    threads = count.endswith("t")
    return peer, over, int(size), int(count.rstrip("t")), threads


def load_rounds(paths, senders, threads):
    """{(peer, over, size): [(ours_ns, floor_ns, ours_cpu, floor_cpu)]} of
    the pairs of `senders` senders (threads of one process when
    `threads`), from every file of `paths`"""
    rounds = defaultdict(list)
    for path in paths:
        for name, *numbers in records(path):
            peer, over, size, count, in_threads = parse_name(name)
            if count == senders and in_threads == threads:
                rounds[(peer, over, size)].append(tuple(map(float,
                                                            numbers)))
    return rounds


def load_latencies(path):
    """{(peer, over, size): {"ours": [ns], "other": [ns]}}"""
    latencies = defaultdict(lambda: defaultdict(list))
    for name, side, ns in records(path):
        peer, over, size, _, _ = parse_name(name)
        latencies[(peer, over, size)][side].append(float(ns))
    return latencies


def size_label(size):
    if size >= 1048576:
        return f"{size // 1048576} MiB"
    if size >= 1024:
        return f"{size // 1024} KiB"
    return f"{size} B"


class Spread:
    """A median and the two ends of a cell: the quartiles of the rounds of
    one run, or the lowest and highest median of several runs."""

    def __init__(self, per_run):
        """`per_run`: one list of per-round values for each run that has
        the pair."""
        if len(per_run) == 1:
            values = per_run[0]
            self.median = quantile(values, 0.5)
            self.low = quantile(values, 0.25)
            self.high = quantile(values, 0.75)
        else:
            medians = [quantile(values, 0.5) for values in per_run]
            self.median = quantile(medians, 0.5)
            self.low = min(medians)
            self.high = max(medians)


class Tables:
    def __init__(self):
        self.misses = []

    def cell(self, spread, row, goal=None):
        """A ratio cell; `goal` is (limit, at_most, what) or None."""
        if spread is None:
            return "-"
        median = f"{spread.median:.2f}"
        if goal is not None:
            limit, at_most, what = goal
            met = spread.median <= limit if at_most else spread.median >= limit
            if not met:
                self.misses.append(f"{row}: {what} {median} (goal "
                                   f"{'<=' if at_most else '>='} {limit})")
                median = f"**{median}**"
        return f"{median} ({spread.low:.2f}–{spread.high:.2f})"

    def ahead(self, ours, peers, row, better):
        """Checks that the exchange's ratio beats each peer's."""
        if ours is None:
            return
        for label, theirs in peers:
            if theirs is not None and not better(ours.median, theirs.median):
                self.misses.append(f"{row}: not ahead of {label} "
                                   f"({ours.median:.2f} against "
                                   f"{theirs.median:.2f} of the floor)")


def senders_label(senders, threads):
    if senders == 1:
        return "1 sender"
    return f"{senders} sending {'threads' if threads else 'processes'}"


def write_table(out, tables, runs, senders, threads, speed_header, speed):
    """One table: a row for each peer's pair with the floor, at every
    transport and size. `runs` holds the rounds of each run;
    `speed(pair, side, per_call_ns)` gives the speed cell of one side
    ("ours" or "other") of pair (peer, over, size). Returns the ratios of
    the pairs: {(peer, over, size): Spread}."""
    one = senders == 1
    found = {}
    if not any(runs):
        return found
    print(f"| over | request | peer | {speed_header} | floor's | "
          f"{'time' if one else 'throughput'} ÷ floor | host CPU per "
          "message (us) | floor's | CPU ÷ floor |", file=out)
    print("|---|---|---|--:|--:|--:|--:|--:|--:|", file=out)
    for over in OVERS:
        for size in SIZES:
            row = f"{senders_label(senders, threads)}, {over}, " + \
                size_label(size)
            for peer, label in PEERS:
                key = (peer, over, size)
                per_run = [run[key] for run in runs if run.get(key)]
                if not per_run:
                    continue
                # Time against the floor's with one sender, throughput
                # (the floor's time over ours) with many.
                found[key] = Spread([[r[0] / r[1] if one else r[1] / r[0]
                                      for r in pair] for pair in per_run])
                goal = cpu_goal = None
                if peer == "exchange":
                    goal = ((ONE_SENDER_GOAL, True, "round trip ÷ floor")
                            if one else
                            (MANY_SENDERS_GOAL, False, "throughput ÷ floor"))
                    cpu_goal = (CPU_GOAL, True, "host CPU ÷ floor")
                elif peer == "exchange-spin" and one and size == 40:
                    goal = (SPIN_GOAL, True, "round trip with spin ÷ floor")
                rounds = [r for pair in per_run for r in pair]
                cpu = [quantile([r[i] for r in rounds], 0.5) / senders / 1e3
                       for i in (2, 3)]
                cpu_ratio = Spread([[r[2] / r[3] if r[3] else inf
                                     for r in pair] for pair in per_run])
                print(f"| {over} | {size_label(size)} | {label} | "
                      f"{speed(key, 'ours', [r[0] for r in rounds])} | "
                      f"{speed(key, 'other', [r[1] for r in rounds])} | "
                      f"{tables.cell(found[key], row, goal)} | "
                      f"{cpu[0]:.1f} | {cpu[1]:.1f} | "
                      f"{tables.cell(cpu_ratio, row, cpu_goal)} |", file=out)
            tables.ahead(found.get(("exchange", over, size)),
                         [(label, found.get((peer, over, size)))
                          for peer, label in PEERS
                          if peer != "exchange" and peer not in SETTINGS],
                         row,
                         (lambda a, b: a < b) if one else (lambda a, b: a > b))
    print(file=out)
    return found


def write_summary(out, columns):
    """The exchange's ratio and its peers' beside it, a column pair for
    each of `columns`: [(heading, {(peer, over, size): Spread})]."""
    others = ", ".join(label for peer, label in PEERS
                       if peer != "exchange" and peer not in SETTINGS)
    header = "| over | request |"
    rule = "|---|---|"
    for heading, _ in columns:
        header += f" {heading} | {others} |"
        rule += "--:|--:|"
    print(header, file=out)
    print(rule, file=out)
    for over in OVERS:
        for size in SIZES:
            if not any(key[1:] == (over, size) for _, found in columns
                       for key in found):
                continue
            line = f"| {over} | {size_label(size)} |"
            for _, found in columns:
                ours = found.get(("exchange", over, size))
                line += f" {ours.median:.2f} |" if ours else " - |"
                theirs = [found.get((peer, over, size)) for peer, _ in PEERS
                          if peer != "exchange" and peer not in SETTINGS]
                line += " " + ", ".join(f"{t.median:.2f}" if t else "-"
                                        for t in theirs) + " |"
            print(line, file=out)


def counts(text):
    return [int(n) for n in text.split(",") if n]


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--senders", type=counts, default=[64])
    parser.add_argument("--threads", type=counts, default=[])
    parser.add_argument("--summary")
    parser.add_argument("runs", nargs="+")
    arguments = parser.parse_args()
    out = sys.stdout
    tables = Tables()
    runs = arguments.runs

    for i, run in enumerate(runs, 1):
        placement = os.path.join(run, "placement.txt")
        if os.path.exists(placement):
            with open(placement) as text:
                print(f"Run {i}: {text.read().strip()}", file=out)
                print(file=out)

    times = defaultdict(lambda: defaultdict(list))
    for run in runs:
        for key, sides in load_latencies(os.path.join(run,
                                                      "latencies.tsv")).items():
            for side, values in sides.items():
                times[key][side].extend(values)

    def latency(pair, side, _):
        mine = times.get(pair, {}).get(side)
        if not mine:
            return "-"
        return (f"{quantile(mine, 0.5) / 1e3:.1f} / "
                f"{quantile(mine, 0.99) / 1e3:.1f}")

    def rounds_of(senders, threads):
        return [load_rounds([os.path.join(run, "one.tsv"),
                             os.path.join(run, "many.tsv")], senders, threads)
                for run in runs]

    columns = []
    print("One sender (p50 and p99 of single round trips over every run):",
          file=out)
    print(file=out)
    found = write_table(out, tables, rounds_of(1, False), 1, False,
                        "p50 / p99 (us)", latency)
    columns.append(("one sender: time ÷ floor", found))
    for threads, many in ((False, arguments.senders),
                          (True, arguments.threads)):
        for senders in many:
            def per_second(pair, side, per_call, senders=senders):
                return f"{senders * 1e9 / quantile(per_call, 0.5):,.0f}"
            print(f"{senders_label(senders, threads).capitalize()} "
                  "(messages per second over all senders):", file=out)
            print(file=out)
            found = write_table(out, tables, rounds_of(senders, threads),
                                senders, threads, "messages per second",
                                per_second)
            columns.append((f"{senders_label(senders, threads)}: "
                            "throughput ÷ floor", found))
    print(f"{len(tables.misses)} goal(s) missed"
          + (":" if tables.misses else "."), file=out)
    for miss in tables.misses:
        print(f"- {miss}", file=out)

    if arguments.summary:
        with open(arguments.summary, "w") as summary:
            write_summary(summary, [c for c in columns if c[1]])


if __name__ == "__main__":
    main()
