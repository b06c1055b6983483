#!/usr/bin/env python3
"""The docs' shell snippets, run as a reader pastes them.

  snippets.py KIND --root DIR --linux-bin DIR
              [--win32-bin DIR --wineprefix DIR]

Runs every shell block of README.md and docs/*.md that the line
`<!-- runnable: KIND -->` marks (the block is the indented or fenced one
that follows it): each is typed whole into an interactive bash on a
terminal of its own, as a paste is, in a scratch folder where the paths
that the docs name lead to the programs under test (build/linux-release/bin
to --linux-bin; build/win32/bin and build/win32/wineprefix to --win32-bin
and --wineprefix; cmake/ to the tree's). KIND is `linux` (the Linux
programs alone) or `mixed` (a Linux table and Windows sources under wine).

A snippet passes when every command in it succeeds (an ERR trap reports
any that fails), it ends within its time, it leaves no process of its own
running and no file in its temporary folder. Prints "snippets KIND: PASS"
when all pass; exits 1 otherwise, and 77 (skipped) when the programs of a
mixed run are not there. Whatever a snippet started is ended on every path.
"""

import argparse
import glob
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

SECONDS = 120  # for one snippet, wine included
MARKER = re.compile(r"^<!-- runnable: (\S+) -->\s*$")


def blocks(path, kind):
    """The marked blocks of one Markdown file: (line number, text)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    for number, line in enumerate(lines):
        marked = MARKER.match(line)
        if not marked or marked.group(1) != kind:
            continue
        i = number + 1
        while i < len(lines) and not lines[i].strip():
            i += 1
        body = []
        if i < len(lines) and lines[i].startswith("```"):
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
        else:
            while i < len(lines) and (lines[i].startswith("    ") or
                                      not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
        text = "\n".join(body).strip("\n")
        if not text:
            sys.exit("%s:%d: a runnable marker without a block after it" %
                     (path, number + 1))
        found.append((number + 1, text + "\n"))
    return found


def session_processes(sid):
    """The processes of session `sid`, but its leader."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat, encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        pid = int(stat.split("/")[2])
        if int(fields[3]) == sid and pid != sid:
            found.append(pid)
    return found


def kill_session(sid):
    for pid in session_processes(sid) + [sid]:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def wine_running(wine_env, prefix):
    """True when a wine process of `prefix` runs (the tests' server)."""
    return subprocess.run(["sh", wine_env, "leftovers", prefix],
                          stdout=subprocess.DEVNULL, check=False).returncode == 1


def is_wines_own(pid):
    """Wine's server and services, which outlive a program by design."""
    try:
        exe = os.path.basename(os.readlink("/proc/%d/exe" % pid))
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            command = f.read().lower()
    except OSError:
        return True  # gone meanwhile
    return exe.startswith("wineserver") or b"\\windows\\system32\\" in command


def paste(text, sandbox, wine=None):
    """Types `text` into an interactive bash in `sandbox`: (output, problems)."""
    tmp = os.path.join(sandbox, "tmp")
    os.mkdir(tmp)
    master, slave = os.openpty()
    # The terminal does not echo, so that the output holds only what the
    # commands print (readline is off and would echo otherwise).
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "HOME": sandbox, "TMPDIR": tmp, "TERM": "dumb",
                   "PS1": "", "PS2": "", "LC_ALL": "C.UTF-8"}
    shell = subprocess.Popen(
        ["bash", "--norc", "--noprofile", "--noediting", "-i"], cwd=sandbox,
        stdin=slave, stdout=slave, stderr=slave, env=environment,
        start_new_session=True)
    os.close(slave)
    problems = []
    output = b""
    try:
        script = ("trap 'echo \"snippet: failed with status $?: "
                  "$BASH_COMMAND\"' ERR\n" + text +
                  "echo 'snippet: end'\nexit\n")
        os.write(master, script.encode())
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal closed: bash has ended
                    chunk = b""
                if not chunk:
                    break
                output += chunk
            elif shell.poll() is not None:
                break
        else:
            problems.append("did not end within %d s" % SECONDS)
        if shell.poll() is None:
            try:
                shell.wait(timeout=5)
            except subprocess.TimeoutExpired:
                problems.append("the shell did not exit")
        # What the snippet started and left behind, whose shell is gone.
        left = session_processes(shell.pid)
        if wine:
            left = [pid for pid in left if not is_wines_own(pid)]
        if left:
            problems.append("left running: " + ", ".join(map(str, left)))
    finally:
        if wine and not wine["running"]:
            # A server that the snippet's wine started, and its services:
            # ended as wine ends them.
            subprocess.run(["sh", wine["env"], "stop", wine["prefix"]],
                           check=False, timeout=60)
        kill_session(shell.pid)
        if shell.poll() is None:
            shell.wait(timeout=10)
        os.close(master)
    text_output = output.decode("utf-8", "replace").replace("\r\n", "\n")
    for line in text_output.split("\n"):
        if "snippet: failed" in line:  # after output without a line end too
            problems.append(line[line.index("snippet: failed"):])
    if "snippet: end" not in text_output:
        problems.append("did not reach its end")
    # Wine keeps a folder of its own there.
    left = [name for name in os.listdir(tmp)
            if not (wine and name.startswith("wine-"))]
    if left:
        problems.append("left in its temporary folder: " +
                        ", ".join(sorted(left)))
    return text_output, problems


def link(sandbox, path, target):
    where = os.path.join(sandbox, path)
    os.makedirs(os.path.dirname(where), exist_ok=True)
    os.symlink(os.path.abspath(target), where)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["linux", "mixed"])
    parser.add_argument("--root", required=True)
    parser.add_argument("--linux-bin", required=True)
    parser.add_argument("--win32-bin")
    parser.add_argument("--wineprefix")
    args = parser.parse_args()

    needed = [os.path.join(args.linux_bin, "qorvmail-symtab")]
    if args.kind == "mixed":
        if not args.win32_bin or not args.wineprefix:
            parser.error("mixed needs --win32-bin and --wineprefix")
        needed.append(os.path.join(args.win32_bin, "qorvmail-source.exe"))
    missing = [p for p in needed if not os.access(p, os.X_OK)]
    if missing:
        print("snippets %s: SKIPPED (no %s; the Linux programs come from "
              "the linux-release build)" % (args.kind, ", ".join(missing)))
        return 77

    pages = [os.path.join(args.root, "README.md")] + sorted(
        glob.glob(os.path.join(args.root, "docs", "*.md")))
    snippets = [(page, number, text) for page in pages
                for number, text in blocks(page, args.kind)]
    if not snippets:
        print("FAILED: no snippet marked runnable: %s" % args.kind)
        return 1
    failed = 0
    for page, number, text in snippets:
        where = "%s:%d" % (os.path.relpath(page, args.root), number)
        sandbox = tempfile.mkdtemp(prefix="qorv-snippet-")
        try:
            link(sandbox, "build/linux-release/bin", args.linux_bin)
            link(sandbox, "cmake", os.path.join(args.root, "cmake"))
            wine = None
            if args.kind == "mixed":
                link(sandbox, "build/win32/bin", args.win32_bin)
                link(sandbox, "build/win32/wineprefix", args.wineprefix)
                wine_env = os.path.join(args.root, "cmake", "wine-env.sh")
                wine = {"env": wine_env,
                        "prefix": os.path.join(sandbox, "build/win32/wineprefix"),
                        "running": wine_running(
                            wine_env, os.path.abspath(args.wineprefix))}
            output, problems = paste(text, sandbox, wine)
        finally:
            shutil.rmtree(sandbox, ignore_errors=True)
        if problems:
            failed += 1
            print("FAILED: %s: %s" % (where, "; ".join(problems)))
            print(text + "--- its output:\n" + output)
        else:
            print("ok: %s" % where)
    if failed:
        return 1
    print("snippets %s: PASS (%d)" % (args.kind, len(snippets)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
