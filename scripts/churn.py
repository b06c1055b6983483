#!/usr/bin/env python3
"""Sources that come and go over one symbol table's life.

  scripts/churn.py [--processes N] [--alive A] [--names K] [--each E]
                   [--killed FRACTION] [--endpoint unix|tcp]
                   [--quarantine S] [--grace MS] [--bin DIR]

Runs one qorvmail-symtab (--json) and N qorvmail-source processes, A of
them alive at any time, each registering E of K names (picked at random)
and sending their add-data; a FRACTION of them are killed -9 once their
add-data went, the others leave as they end. Reads the table's events as
they come and checks:
  - every source that was not killed exits 0 (each name got an SS_ID, each
    add-data was taken);
  - the table never says it is full (A * E names at most are held by live
    sources, fewer than 255);
  - no SS_ID is held by two names at once (a name's SS_ID is another's only
    after the table said it was free again);
  - every source is seen to leave: by its goodbye, or killed, by its
    process's end (unix:) or its grace (tcp:);
  - the table's memory (VmRSS) is flat once warm: at the end within 2 MiB
    of its size after the first fifth.
Prints the figures: processes per second, leaves by cause, reclaims (and
how many cut a quarantine short), the table's RSS. Defaults: 100,000
processes, 50 alive, 3 of 1,000 names, a third killed, unix:, the
table's default quarantine (30 s) and a grace of 1 s; the programs of
build/linux-release. A killed source counts among the A alive until the
table saw it leave: over tcp:, which names no process, that is its grace
later. Exits 0 when every check held, 1 otherwise. Every
process it started is ended, and its folder removed, however it ends.
"""

import argparse
import json
import os
import random
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Imported from the source tree: no __pycache__ left in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "lib"))
from processes import Background  # noqa: E402

RSS_BOUND_KB = 2048


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Table:
    """The symbol table, and what its events say, checked as they come."""

    def __init__(self, args, work):
        self.endpoint = {
            "unix": "unix:" + os.path.join(work, "symtab.sock"),
            "tcp": "tcp:127.0.0.1:0@" + os.path.join(work, "symtab.endpoint"),
        }[args.endpoint]
        self.join = (self.endpoint if args.endpoint == "unix" else
                     "tcp:@" + os.path.join(work, "symtab.endpoint"))
        command = [os.path.join(args.bin, "qorvmail-symtab"), "--json",
                   "--grace", str(args.grace), self.endpoint]
        if args.quarantine is not None:
            command[2:2] = ["--quarantine", str(args.quarantine)]
        self.lock = threading.Lock()
        self.serving = threading.Event()
        self.faults = []
        self.holder = {}  # SS_ID -> the name that holds it
        self.counts = {"registration": 0, "add-data": 0, "full": 0,
                       "reclaim": 0, "early": 0, "joined": 0}
        self.left = {}  # cause -> count
        self.statistics = None
        # Its lines are many: read as they come, never kept whole.
        self.server = Background(command, os.path.join(work, "symtab.out"),
                                 on_line=self.take, stderr=subprocess.DEVNULL)
        self.process = self.server.process

    def fault(self, text):
        if len(self.faults) < 20:
            self.faults.append(text)

    def take(self, line):
        """Checks one line of the table's output."""
        try:
            event = json.loads(line)
        except ValueError:
            self.fault("a line that is no JSON: %r" % line[:200])
            return
        kind = event.get("event")
        with self.lock:
            if kind == "serving":
                self.serving.set()
            elif kind == "registration":
                self.counts[kind] += 1
                name, ss_id = event.get("name"), event.get("ss_id")
                if ss_id == 0:
                    self.fault("%r got SS_ID 0" % name)
                elif self.holder.setdefault(ss_id, name) != name:
                    self.fault("SS_ID %d held by %r and %r at once" %
                               (ss_id, self.holder[ss_id], name))
            elif kind == "reclaim":
                self.counts[kind] += 1
                self.counts["early"] += 1 if event.get("early") else 0
                if self.holder.pop(event["ss_id"], None) != event["name"]:
                    self.fault("SS_ID %d reclaimed from %r, which did not "
                               "hold it" % (event["ss_id"], event["name"]))
            elif kind == "full":
                self.counts[kind] += 1
                self.fault("the table said it was full for %r" %
                           event.get("name"))
            elif kind == "left":
                cause = event.get("cause")
                self.left[cause] = self.left.get(cause, 0) + 1
            elif kind in ("joined", "add-data"):
                self.counts[kind] += 1
            elif kind == "refusal":
                self.fault("refused: %s" % line.strip()[:200])
            elif kind == "statistics":
                self.statistics = event

    def leaves(self):
        with self.lock:
            return sum(self.left.values())

    def stop(self):
        """Stops the table as Ctrl-C would: its exit status, None when it
        had to be killed."""
        return self.server.stop()


def run(args, work):
    table = Table(args, work)
    sources = {}  # the stdout of each live source -> (process, killed)
    selector = selectors.DefaultSelector()
    try:
        if not table.server.wait_for(table.serving.is_set, 60):
            print("churn: the table did not serve", file=sys.stderr)
            return 1
        names = ["source-%d" % i for i in range(args.names)]
        source = os.path.join(args.bin, "qorvmail-source")
        randomness = random.Random(args.seed)
        started = ended = killed = failed = 0
        rss_warm = rss_peak = 0
        warm_at = max(1, args.processes // 5)
        last_sample = 0.0
        begin = time.monotonic()
        gone = "ProcessGone" if args.endpoint == "unix" else "Silence"
        while ended < args.processes:
            # Alive as the table sees them: a killed source holds its
            # names until the table sees it leave (at once on unix:, after
            # its grace on tcp:).
            with table.lock:
                unseen = killed - table.left.get(gone, 0)
            while (len(sources) + max(unseen, 0) < args.alive and
                   started < args.processes):
                doomed = randomness.random() < args.killed
                command = [source, table.join] + randomness.sample(
                    names, args.each)
                if doomed:
                    # Stays joined until it is killed.
                    command[1:1] = ["--linger", "60000"]
                process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
                os.set_blocking(process.stdout.fileno(), False)
                selector.register(process.stdout, selectors.EVENT_READ)
                sources[process.stdout] = [process, doomed, b""]
                started += 1
            for key, _ in selector.select(timeout=1):
                entry = sources[key.fileobj]
                process, doomed = entry[0], entry[1]
                chunk = key.fileobj.read() or b""
                entry[2] += chunk
                # Killed once it sent the add-data of each SS_ID it got.
                output = entry[2]
                got = output.count(b"[source] registered ")
                refused = output.count(b": SS_ID 0")
                if (doomed and got == args.each and
                        output.count(b"add-data for") == got - refused):
                    process.kill()
                if chunk:
                    continue
                selector.unregister(key.fileobj)
                del sources[key.fileobj]
                status = process.wait(timeout=60)
                key.fileobj.close()
                ended += 1
                if doomed and status == -signal.SIGKILL:
                    killed += 1
                elif status != 0:
                    failed += 1
            now = time.monotonic()
            if now - last_sample >= 0.5 or (not rss_warm and
                                            ended >= warm_at):
                last_sample = now
                rss = rss_kb(table.process.pid)
                rss_peak = max(rss_peak, rss)
                if not rss_warm and ended >= warm_at:
                    rss_warm = rss
            if table.process.poll() is not None:
                print("churn: the table ended under churn", file=sys.stderr)
                return 1
        took = time.monotonic() - begin
        rss_end = rss_kb(table.process.pid)
        # The last ones to be killed leave within their grace and a second.
        deadline = time.monotonic() + args.grace / 1000 + 5
        while table.leaves() < args.processes and time.monotonic() < deadline:
            time.sleep(0.1)
        status = table.stop()
    finally:
        for process, _, _ in sources.values():
            process.kill()
            process.wait(timeout=30)
        table.server.kill()

    counts, left = table.counts, table.left
    print("churn: %d processes in %.1f s (%.0f a second), %d alive at once, "
          "%d of %d names each; %d killed -9, %d failed" %
          (args.processes, took, args.processes / took, args.alive,
           args.each, args.names, killed, failed))
    print("churn: %d registrations, %d add-data; %d joined, left: %s" %
          (counts["registration"], counts["add-data"], counts["joined"],
           ", ".join("%s %d" % item for item in sorted(left.items()))))
    print("churn: %d SS_IDs reclaimed, %d of them cutting a quarantine short;"
          " %d times full" % (counts["reclaim"], counts["early"],
                              counts["full"]))
    print("churn: table RSS %d kB warm (after %d processes), %d kB at the "
          "end, peak %d kB; growth %d kB, bound %d kB" %
          (rss_warm, warm_at, rss_end, rss_peak, rss_end - rss_warm,
           RSS_BOUND_KB))
    faults = list(table.faults)
    if status != 0:
        faults.append("the table exited with %s" % status)
    if failed:
        faults.append("%d sources failed" % failed)
    if sum(left.values()) != args.processes:
        faults.append("%d of %d sources seen to leave" %
                      (sum(left.values()), args.processes))
    if left.get(gone, 0) < killed:
        faults.append("%d killed sources, %d left as %s" %
                      (killed, left.get(gone, 0), gone))
    if counts["registration"] != args.processes * args.each:
        faults.append("%d registrations reached the table" %
                      counts["registration"])
    if rss_end - rss_warm > RSS_BOUND_KB:
        faults.append("the table's RSS grew by %d kB once warm" %
                      (rss_end - rss_warm))
    for fault in faults:
        print("churn: FAILED: %s" % fault, file=sys.stderr)
    print("churn: %s" % ("FAIL" if faults else "PASS"))
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(
        description="Sources that come and go over one symbol table's life.")
    parser.add_argument("--processes", type=int, default=100000)
    parser.add_argument("--alive", type=int, default=50)
    parser.add_argument("--names", type=int, default=1000)
    parser.add_argument("--each", type=int, default=3)
    parser.add_argument("--killed", type=float, default=1 / 3)
    parser.add_argument("--endpoint", choices=["unix", "tcp"], default="unix")
    parser.add_argument("--quarantine", type=int)
    parser.add_argument("--grace", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=24)
    parser.add_argument("--bin", default=os.path.join(
        HERE, "..", "build", "linux-release", "bin"))
    args = parser.parse_args()
    if args.alive * args.each >= 255 or args.each > args.names:
        parser.error("the live sources must hold fewer than 255 names")
    work = tempfile.mkdtemp(prefix="qorvmail-churn.")
    os.chmod(work, 0o700)
    try:
        return run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
