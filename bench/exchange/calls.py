"""The system calls of a serving process per round trip of one sender.

    python3 calls.py BENCH PEER OVER BYTES [--seconds S] [--cores S,H]

Starts BENCH (qorvmail_exchange_bench) as the serving process of PEER
(exchange, exchange-spin, floor, zmq, nng, grpc) over OVER (unix or tcp)
for requests of BYTES, and one sending process that makes round trips
without pause; counts the serving process's system calls with `perf stat`
(tracepoints: every call, the reads and writes by name, and the reads
that found nothing, EAGAIN) for S seconds (default 2), and prints them
per round trip: per reply written, as a serving process writes one a
round trip. --cores pins the sender to core S and the serving process to
core H. Needs perf and the right to trace (root, or
kernel.perf_event_paranoid at most 1). Linux only.
"""

import argparse
import mmap
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

# The board of qorvmail_exchange_bench --send (ExchangeBench.cpp): go, then
# a count of 64 bytes for each of 1024 senders, from byte 64.
BOARD_SIZE = 64 + 1024 * 64
CALLS = ("read", "recvfrom", "recvmsg", "write", "sendto", "sendmsg",
         "epoll_wait", "epoll_ctl", "setsockopt", "sched_yield", "futex")
READS = ("read", "recvfrom", "recvmsg")
WRITES = ("write", "sendto", "sendmsg")


def perf_events():
    events = ["-e", "raw_syscalls:sys_enter"]
    for call in CALLS:
        events += ["-e", f"syscalls:sys_enter_{call}"]
    for call in READS:
        events += ["-e", f"syscalls:sys_exit_{call}", "--filter", "ret == -11"]
    return events


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("bench")
    parser.add_argument("peer")
    parser.add_argument("over", choices=("unix", "tcp"))
    parser.add_argument("bytes")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--cores", default="-1,-1")
    arguments = parser.parse_args()
    sender_core, serving_core = arguments.cores.split(",")

    folder = tempfile.mkdtemp(prefix="qorvmail-calls-")
    board_fd = os.memfd_create("board")
    os.ftruncate(board_fd, BOARD_SIZE)
    board = mmap.mmap(board_fd, BOARD_SIZE)
    serve = send = None
    try:
        serve = subprocess.Popen(
            [arguments.bench, "--serve", arguments.peer, arguments.over,
             arguments.bytes, serving_core, folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        endpoint = serve.stdout.readline().decode().strip()
        if not endpoint:
            sys.exit("calls.py: the serving process did not serve")
        send = subprocess.Popen(
            [arguments.bench, "--send", arguments.peer, endpoint,
             arguments.bytes, sender_core, "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            preexec_fn=lambda: os.dup2(board_fd, 3), pass_fds=(3,))
        if send.stdout.read(1) != b"r":
            sys.exit("calls.py: the sender did not connect")
        struct.pack_into("<I", board, 0, 1)
        send.stdin.write(b"g")
        send.stdin.flush()
        time.sleep(0.3)  # past the first round trips
        out = os.path.join(folder, "perf.csv")
        subprocess.run(["perf", "stat", "-x", ",", "-o", out, "-p",
                        str(serve.pid)] + perf_events() +
                       ["--", "sleep", str(arguments.seconds)], check=True)
        struct.pack_into("<I", board, 0, 0)
        send.stdout.read(1)
        counts = {}
        with open(out) as lines:
            for line in lines:
                fields = line.strip().split(",")
                if len(fields) < 3 or not fields[0].isdigit():
                    continue
                event = fields[2]
                name = event.split("sys_enter_")[-1].split("sys_exit_")[-1]
                if "sys_exit_" in event:
                    name += " finding nothing"
                elif event == "raw_syscalls:sys_enter":
                    name = "all"
                counts[name] = int(fields[0])
    finally:
        for party in (send, serve):
            if party is not None:
                party.kill()
                party.wait()
        shutil.rmtree(folder, ignore_errors=True)
    trips = sum(counts.get(call, 0) for call in WRITES)
    if trips == 0:
        sys.exit("calls.py: no round trip was counted")
    print(f"{arguments.peer} {arguments.over} {arguments.bytes} B, "
          f"{trips} round trips: " +
          ", ".join(f"{name} {count / trips:.2f}"
                    for name, count in counts.items() if count))


if __name__ == "__main__":
    main()
