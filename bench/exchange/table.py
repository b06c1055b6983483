"""The Markdown tables of an exchange benchmark run.

    python3 table.py ROUNDS_ONE LATENCIES ROUNDS_MANY SENDERS

ROUNDS_ONE and ROUNDS_MANY are the rounds that qorvmail_exchange_bench
wrote (--results_out) with the one-sender pairs and with the pairs of
SENDERS senders (one file may hold both), LATENCIES the single round trips
of the one-sender pairs (--latencies_out). A ratio cell reads "median
(first quartile-third quartile)" of the per-round ratios of a pair; a
median that misses its goal is bold, and the tables end with the goals
missed.
"""

import sys
from collections import defaultdict
from math import inf

PEERS = (("exchange", "exchange"), ("zmq", "ZeroMQ"), ("nng", "nng"),
         ("grpc", "gRPC"))
OVERS = ("unix", "tcp")
SIZES = (40, 4096, 1048576)


def quantile(values, q):
    """The q-quantile of `values`, interpolated between neighbours."""
    ordered = sorted(values)
    at = q * (len(ordered) - 1)
    low = int(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


def records(path):
    """The tab-separated fields of each line of `path` but comments."""
    with open(path) as lines:
        for line in lines:
            if line.strip() and not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def load_rounds(path, senders):
    """{(peer, over, size): [(ours_ns, floor_ns, ours_cpu, floor_cpu)]} of
    the pairs of `senders` senders"""
    rounds = defaultdict(list)
    for name, *numbers in records(path):
        peer, over, size, count = name.replace(":floor", "").split("/")
        if int(count) == senders:
            rounds[(peer, over, int(size))].append(tuple(map(float,
                                                             numbers)))
    return rounds


def load_latencies(path):
    """{(peer, over, size): {"ours": [ns], "other": [ns]}}"""
    latencies = defaultdict(lambda: defaultdict(list))
    for name, side, ns in records(path):
        peer, over, size, _ = name.replace(":floor", "").split("/")
        latencies[(peer, over, int(size))][side].append(float(ns))
    return latencies


def size_label(size):
    if size >= 1048576:
        return f"{size // 1048576} MiB"
    if size >= 1024:
        return f"{size // 1024} KiB"
    return f"{size} B"


class Spread:
    """The median and quartiles of some per-round values."""

    def __init__(self, values):
        self.median = quantile(values, 0.5)
        self.q1 = quantile(values, 0.25)
        self.q3 = quantile(values, 0.75)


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
        return f"{median} ({spread.q1:.2f}–{spread.q3:.2f})"

    def ahead(self, ours, peers, row, better):
        """Checks that the exchange's ratio beats each peer's."""
        if ours is None:
            return
        for label, theirs in peers:
            if theirs is not None and not better(ours.median, theirs.median):
                self.misses.append(f"{row}: not ahead of {label} "
                                   f"({ours.median:.2f} against "
                                   f"{theirs.median:.2f} of the floor)")


def write_table(tables, rounds, senders, speed_header, speed):
    """One table: a row for each peer's pair with the floor, at every
    transport and size. `speed(pair, side, per_call_ns)` gives the speed
    cell of one side ("ours" or "other") of pair (peer, over, size)."""
    one = senders == 1
    print(f"| over | request | peer | {speed_header} | floor's | "
          f"{'time' if one else 'throughput'} ÷ floor | host CPU per "
          "message (us) | floor's | CPU ÷ floor |")
    print("|---|---|---|--:|--:|--:|--:|--:|--:|")
    for over in OVERS:
        for size in SIZES:
            row = f"{senders} sender{'' if one else 's'}, {over}, " + \
                size_label(size)
            ratios = {}
            for peer, label in PEERS:
                pair = rounds.get((peer, over, size))
                if not pair:
                    continue
                # Time against the floor's with one sender, throughput
                # (the floor's time over ours) with many.
                ratios[peer] = Spread([r[0] / r[1] if one else r[1] / r[0]
                                       for r in pair])
                goal = cpu_goal = None
                if peer == "exchange":
                    goal = ((1.2 if size >= 1048576 else 1.3, True,
                             "round trip ÷ floor") if one else
                            (0.85, False, "throughput ÷ floor"))
                    if size >= 1048576:
                        cpu_goal = (1.5, True, "host CPU ÷ floor")
                key = (peer, over, size)
                cpu = [quantile([r[i] for r in pair], 0.5) / senders / 1e3
                       for i in (2, 3)]
                cpu_ratio = Spread([r[2] / r[3] if r[3] else inf
                                    for r in pair])
                print(f"| {over} | {size_label(size)} | {label} | "
                      f"{speed(key, 'ours', [r[0] for r in pair])} | "
                      f"{speed(key, 'other', [r[1] for r in pair])} | "
                      f"{tables.cell(ratios[peer], row, goal)} | "
                      f"{cpu[0]:.1f} | {cpu[1]:.1f} | "
                      f"{tables.cell(cpu_ratio, row, cpu_goal)} |")
            tables.ahead(ratios.get("exchange"),
                         [(label, ratios.get(peer)) for peer, label in PEERS
                          if peer != "exchange"], row,
                         (lambda a, b: a < b) if one else (lambda a, b: a > b))
    print()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    one, latencies, many = sys.argv[1:4]
    senders = int(sys.argv[4])
    tables = Tables()
    times = load_latencies(latencies)

    def latency(pair, side, _):
        mine = times.get(pair, {}).get(side)
        if not mine:
            return "-"
        return (f"{quantile(mine, 0.5) / 1e3:.1f} / "
                f"{quantile(mine, 0.99) / 1e3:.1f}")

    def per_second(pair, side, per_call):
        return f"{senders * 1e9 / quantile(per_call, 0.5):,.0f}"

    write_table(tables, load_rounds(one, 1), 1, "p50 / p99 (us)", latency)
    write_table(tables, load_rounds(many, senders), senders,
                "messages per second",
                per_second)
    print(f"{len(tables.misses)} goal(s) missed"
          + (":" if tables.misses else "."))
    for miss in tables.misses:
        print(f"- {miss}")


if __name__ == "__main__":
    main()
