#!/usr/bin/env python3
"""The tools as a script and a person use them: their command lines, what
they print of a hostile source (escaped for people, exact in JSON), and
their --json lines, parsed.

  tools_test.py CASE --bin DIR --version X.Y.Z --data DIR [--wine PREFIX]

CASE is one of: cli, hostile, json, inspect-json, encode, call, load-json,
reclaim, full, wait, monitor, capture, peers, dissector (with --tshark and
--lua). With --wine the programs are the .exe of the win32 build, run under
wine in PREFIX (through cmake/wine-env.sh). Prints "tools CASE: PASS" when
every check held; exits 1
otherwise. Every wait is bounded, and every process started is ended.
"""

import argparse
import json
import os
import pty
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Imported from the source tree: no __pycache__ left in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
from processes import Background  # noqa: E402

WINE_ENV = os.path.join(HERE, "..", "..", "cmake", "wine-env.sh")
TOOLS = ["qorvmail-inspect", "qorvmail-symtab", "qorvmail-source",
         "qorvmail-load", "qorvmail-monitor", "qorvmail-call"]

# Names that a source may give and a table must not print as they come: a
# forged line, terminal escape sequences (clear the screen, set the window
# title), a quote that would end the printed string early.
HOSTILE_NAMES = [
    b"evil\n[symtab] stopped by SIGINT",
    b"\x1b[2J\x1b[Hcleared",
    b"\x1b]0;title\x07",
    b'quote" -> SS_ID 9',
]
# Bytes outside ASCII: an 8-bit CSI, bytes that are not UTF-8 (Shift_JIS),
# and UTF-8 that is. Only from a Linux source, whose arguments reach the
# block as they are (wine converts them to its code page).
NATIVE_NAMES = [b"csi\x9b31m", b"sjis \x82\xa0\x83\x41", "caf\u00e9".encode()]

failures = []


def check(condition, what):
    if condition:
        print("ok:", what)
    else:
        print("FAILED:", what)
        failures.append(what)
    return condition


class Tools:
    def __init__(self, args):
        self.bin = args.bin
        self.wine = args.wine
        self.version = args.version
        self.data = args.data
        self.tshark = args.tshark
        self.lua = args.lua

    def command(self, tool, *arguments):
        if self.wine:
            return (["sh", WINE_ENV, "run", self.wine,
                     os.path.join(self.bin, tool + ".exe")] + list(arguments))
        return [os.path.join(self.bin, tool)] + list(arguments)

    def run(self, tool, *arguments, timeout=120):
        """Runs a tool to its end: (status, stdout, stderr) as bytes, with
        the carriage returns of the Windows build taken out."""
        done = subprocess.run(self.command(tool, *arguments),
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, check=False)
        return (done.returncode, done.stdout.replace(b"\r\n", b"\n"),
                done.stderr.replace(b"\r\n", b"\n"))

    def endpoint(self, work, name):
        if self.wine:
            return "pipe:qorvmail-tools-%d-%s" % (os.getpid(), name)
        return "unix:" + os.path.join(work, name + ".sock")


class Server(Background):
    """A tool that serves until it is stopped as Ctrl-C would, its output
    in WORK/TOOL.out: started, waited for, and ended on every path."""

    def __init__(self, tools, work, tool, *arguments):
        super().__init__(tools.command(tool, *arguments),
                         os.path.join(work, tool + ".out"))


def serve_and_run(tools, work, ready, server, client):
    """Starts `server` (a tool and its arguments), waits for `ready` in its
    output, runs `client` to its end and stops the server as Ctrl-C would.
    Returns the client's status and output and the server's output; None
    when the server did not start."""
    process = Server(tools, work, *server)
    try:
        if not check(process.wait_for(ready, 60), "%s serves" % server[0]):
            return None
        status, out, _ = tools.run(*client)
        check(process.stop() == 0, "%s stopped cleanly" % server[0])
        return status, out, process.output()
    finally:
        process.kill()


def json_lines(text, what):
    """Every line of `text` as a JSON object with an "event"; [] when one
    is not."""
    events = []
    for line in text.decode("utf-8").splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            event = None
        if not isinstance(event, dict) or "event" not in event:
            check(False, "%s: a line that is no JSON event: %r" % (what, line))
            return []
        events.append(event)
    check(events, "%s: %d JSON lines, each an event" % (what, len(events)))
    return events


def text_of(event, key):
    """The bytes of a text that a tool wrote with PutText: the string's own
    when it is UTF-8, else those of KEY_hex."""
    if key + "_hex" in event:
        return bytes.fromhex(event[key + "_hex"])
    return event[key].encode("utf-8")


def case_cli(tools):
    """The conventions every tool shares."""
    for tool in TOOLS:
        status, out, err = tools.run(tool, "--help")
        check(status == 0 and out.startswith(b"usage: " + tool.encode())
              and not err, "%s --help: usage on stdout, status 0" % tool)
        usage = out.split(b"\n\n")[0]
        check(tools.run(tool, "-h") == (0, out, b""),
              "%s -h is --help" % tool)
        check(tools.run(tool, "--version") ==
              (0, ("%s (QORVMail) %s\n" % (tool, tools.version)).encode(), b""),
              "%s --version: the version on stdout, status 0" % tool)
        for arguments, reason in (
                (["--frobnicate"], b"unknown option --frobnicate"),
                (["-x"], b"unknown option -x"),
                (["--json=yes"], b"option --json takes no value")):
            status, out, err = tools.run(tool, *arguments)
            check(status == 2 and not out and
                  err == b"%s: %s\n%s\nTry '%s --help' for more.\n"
                  % (tool.encode(), reason, usage, tool.encode()),
                  "%s %s: named on stderr with the help's usage, status 2"
                  % (tool, " ".join(arguments)))
        check(b"--json" in usage, "%s: the usage names --json" % tool)


def printable(line):
    return all(0x20 <= byte < 0x7F for byte in line)


def hostile_names(tools):
    return HOSTILE_NAMES + ([] if tools.wine else NATIVE_NAMES)


def case_hostile(tools, work):
    """A source whose names forge lines and drive the terminal: the table
    and the source print them escaped, on lines of their own."""
    names = hostile_names(tools)
    endpoint = tools.endpoint(work, "hostile")
    ran = serve_and_run(
        tools, work, b"serving",
        ["qorvmail-symtab", "--print-blocks", endpoint],
        ["qorvmail-source", "--stray-id", "200", endpoint] + names)
    if ran is None:
        return
    status, out, printed = ran
    check(status == 0, "the source's names all registered (%d)" % status)

    lines = printed.split(b"\n")[:-1]
    check(printed.endswith(b"\n") and all(printable(l) for l in lines),
          "the table printed printable ASCII only, a line each")
    check(all(l.startswith(b"[symtab] ") for l in lines),
          "every line of the table is its own")
    check(sum(l.startswith(b"[symtab] stopped by") for l in lines) == 1 and
          lines[-2].startswith(b"[symtab] stopped by"),
          "one stop line, the table's own")
    check(b'"evil\\x0a[symtab] stopped by SIGINT"' in printed and
          b'"\\x1b[2J\\x1b[Hcleared"' in printed and
          b'"quote\\" -> SS_ID 9"' in printed and
          (tools.wine or b'"csi\\x9b31m"' in printed),
          "the names stand escaped in the table's lines")
    check(len([l for l in lines if b"] registration from" in l]) == len(names)
          and len([l for l in lines if b"] add-data from" in l]) == len(names)
          and len([l for l in lines if b"refused add-data of unknown SS_ID 200"
                   in l]) == 1,
          "a registration and an add-data line for each name, one refusal")

    source_lines = out.split(b"\n")[:-1]
    check(all(printable(l) and l.startswith(b"[source] ")
              for l in source_lines),
          "the source printed the table's information escaped, a line each")
    check(b'information "symbol table' in out and
          b'\\"evil\\x0a[symtab] stopped by SIGINT\\" is SS_ID 1"' in out,
          "the information, with its quotes and line end escaped")


def case_json(tools, work):
    """--json of the table and the source: every line an object, every
    name exact."""
    names = hostile_names(tools)
    endpoint = tools.endpoint(work, "json")
    ran = serve_and_run(
        tools, work, b'"event":"serving"',
        ["qorvmail-symtab", "--json", "--print-blocks", endpoint],
        ["qorvmail-source", "--json", "--stray-id", "200", endpoint] + names)
    if ran is None:
        return
    status, out, printed = ran
    check(status == 0, "the source's names all registered (%d)" % status)

    events = json_lines(printed, "the table")
    if not events:
        return
    kinds = [e["event"] for e in events]
    check(kinds[0] == "serving" and kinds[-2:] == ["stop", "statistics"],
          "serving first, stop and statistics last")
    check(events[0]["endpoint"] == endpoint and events[0]["pid"] > 0,
          "serving: the endpoint and the pid")
    registered = [e for e in events if e["event"] == "registration"]
    check([text_of(e, "name") for e in registered] == names,
          "registration: each name byte for byte")
    check(all(("name_hex" in e) != (text_of(e, "name") == e["name"].encode())
              for e in registered),
          "name_hex exactly where the name is not UTF-8")
    check(all(e["ss_id"] == i + 1 and e["value1"] == 10 * (i + 1) and
              e["from"]["process"] > 0 for i, e in enumerate(registered)),
          "registration: SS_IDs, values and the sender")
    added = [e for e in events if e["event"] == "add-data"]
    check([e["ss_id"] for e in added] == list(range(1, len(names) + 1)) and
          all(text_of(e, "name") in text_of(e, "payload") and
              e["length"] == len(text_of(e, "payload")) for e in added),
          "add-data: each SS_ID with its name and whole payload")
    refused = [e for e in events if e["event"] == "refusal"]
    check(len(refused) == 1 and refused[0]["reason"] == "unknown SS_ID" and
          refused[0]["ss_id"] == 200, "refusal: the stray SS_ID")
    blocks = [e for e in events if e["event"] == "block"]
    check(len(blocks) == 2 * len(names) + 1 and
          all(len(e["hex"]) == 2 * e["size"] for e in blocks),
          "block: each one received, whole")
    stats = events[-1]
    check(stats["sources"] == len(names) and
          stats["registrations"] == len(names) and
          stats["add_data"] == len(names) and
          stats["host"]["accepted_connections"] == 1 and
          stats["host"]["carried"] == 2 * len(names) + 1,
          "statistics: the table's and the host's counts")
    check(events[-2]["by"] in ("SIGINT", "Ctrl-C"), "stop: what stopped it")

    events = json_lines(out, "the source")
    registered = [e for e in events if e["event"] == "registration"]
    check([text_of(e, "name") for e in registered] == names and
          all(text_of(e, "name") in text_of(e, "information")
              for e in registered),
          "source: each registration with the table's information")
    added = [e for e in events if e["event"] == "add-data"]
    check([(e["accepted"], e["stray"]) for e in added] ==
          [(True, False)] * len(names) + [(False, True)] and
          added[-1]["status"] != 0,
          "source: every add-data accepted, the stray one refused")


def case_inspect_json(tools, work):
    """qorvmail-inspect --json: the fields of a block, a refusal, and a
    string that is not UTF-8."""
    del work

    def inspect(*arguments):
        status, out, _ = tools.run("qorvmail-inspect", "--json", *arguments)
        return status, json_lines(out, "inspect " + " ".join(arguments))

    status, events = inspect("--reg", os.path.join(tools.data,
                                                   "reg-example.hex"))
    fields = {e["name"]: e for e in events if e["event"] == "field"}
    check(status == 0 and events[0]["event"] == "input" and
          events[0]["form"] == "hex" and
          events[1] == {"event": "block", "kind": "registration", "size": 34},
          "input and block first")
    check(fields.get("value1", {}).get("value") == 1 and
          fields.get("text1 offset", {}).get("value") == 20 and
          fields.get("text1", {}).get("text") == "ab" and
          fields.get("text2", {}).get("size") == 4 and
          fields.get("after text2", {}).get("hex") == "00" * 7 and
          events[-1] == {"event": "verdict", "accepted": True},
          "the fields of an accepted block, and its verdict")

    status, events = inspect("--reg", os.path.join(
        tools.data, "reg-text1-offset-past-end.hex"))
    check(status == 1 and events and events[-1]["accepted"] is False and
          events[-1]["offset"] == 8 and
          events[-1]["reason"] == "offset past the end" and
          "1000" in events[-1]["detail"], "a refusal: offset and reason")

    status, events = inspect("--reg", "--code-page", "932",
                             os.path.join(tools.data, "reg-lead-byte.hex"))
    text2 = [e for e in events if e.get("name") == "text2"]
    check(status == 0 and len(text2) == 1 and
          text2[0]["text_hex"] == "7882" and
          text2[0]["text"] == "x\ufffd" and
          text2[0]["ends_in_lead_byte"] is True,
          "a string that is not UTF-8: U+FFFD, and the bytes in text_hex")

    status, events = inspect("--reg", os.path.join(tools.data,
                                                   "reg-long-text1.hex"))
    text1 = [e for e in events if e.get("name") == "text1"]
    check(status == 0 and len(text1) == 1 and text1[0]["text"] == "a" * 300 and
          not [e for e in events if e["event"] == "note"],
          "JSON is never cut")


def le32(value):
    return struct.pack("<I", value)


def reg_block(value1, value2, text1, text2, value3, text1_at=20,
              text2_at=None, before=b"", after=b"\0" * 7):
    """A registration block laid out by hand: BEFORE between the image and
    text1, AFTER behind text2."""
    if text2_at is None:
        text2_at = text1_at + len(text1) + 1
    return (le32(value1) + le32(value2) + le32(text1_at) + le32(text2_at) +
            le32(value3) + before + text1 + b"\0" + text2 + b"\0" + after)


def add_block(ss_id, payload, extension=b"\0" * 7, extra=b"\0" * 8,
              payload_at=24, between=b"", after=b"\0" * 7):
    return (bytes([ss_id]) + extension + le32(len(payload)) +
            le32(payload_at) + extra + between + payload + after)


def reply_block(ss_id, info, after=b""):
    return bytes([ss_id]) + b"\0" * 7 + le32(len(info)) + info + after


# Accepted blocks, each to come back byte for byte from inspect --json
# through --encode: the golden blocks of tests/support, strings that are
# not UTF-8 or not printable, and the layouts that only a hand-made block
# has (a gap before a string or a payload, a payload inside the image,
# text1 over the image, bytes behind the last field).
ROUND_TRIPS = [
    ("reg", "golden registration",
     reg_block(1, 2, b"ab", b"xyz", 3)),
    ("add", "golden add-data",
     add_block(7, b"abc", extra=bytes([0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xF1,
                                       0xF2, 0xF3]))),
    ("reply", "golden reply", reply_block(5, b"info")),
    ("reg", "strings not UTF-8, controls, UTF-8",
     reg_block(0xFFFFFFFF, 0, b"sjis \x82\xa0\x83A \xff csi\x9b31m",
               "caf\u00e9\n\x1b[2J".encode(), 7)),
    ("reg", "empty strings", reg_block(0, 0, b"", b"", 0)),
    ("reg", "a gap before text1, a stale text2 offset, bytes behind",
     reg_block(1, 2, b"a", b"b", 3, text1_at=30, text2_at=0xDEADBEEF,
               before=bytes(range(1, 11)), after=b"\x01\x02" + b"\0" * 9)),
    ("reg", "text1 over the image",
     le32(0x00636261) + le32(0x00007978) + le32(0) + le32(4) + le32(9) +
     b"tail" + b"\0" * 8),
    ("add", "a gap before the payload and bytes behind it",
     add_block(200, b"\x00\xff\x1b", extension=b"1234567", payload_at=30,
               between=b"gap!!!", after=b"\xaa" * 9)),
    ("add", "a payload inside the image",
     bytes([3]) + b"\0" * 7 + le32(4) + le32(2) + b"\0" * 8 + b"\x55" * 8),
    ("add", "no payload (the reader wants 8 bytes behind the image)",
     add_block(0, b"", after=b"\0" * 8)),
    ("reply", "information with a NUL, not UTF-8, bytes not read",
     reply_block(255, b"a\0b\x82\xa0\n", after=b"\x01\x02")),
    ("reply", "a bare header", reply_block(0, b"")),
]


def case_encode(tools, work):
    """qorvmail-inspect --encode gives back, byte for byte, every block
    whose --json lines it reads, and refuses lines that are not such a
    block with the reason and status 2."""
    def hex_file(name):
        with open(os.path.join(tools.data, name), encoding="ascii") as f:
            return bytes.fromhex("".join(line.split("#")[0] for line in f))

    # And the samples of the inspector that it accepts.
    samples = [(name.split("-")[0], name, hex_file(name))
               for name in ("reg-example.hex", "reg-empty-strings.hex",
                            "reg-lead-byte.hex", "reg-long-text1.hex",
                            "add-example.hex",
                            "reply-example.hex")]
    jsons = {}
    for kind, what, block in ROUND_TRIPS + samples:
        path = os.path.join(work, "block.bin")
        with open(path, "wb") as f:
            f.write(block)
        status, out, _ = tools.run("qorvmail-inspect", "--json", "--" + kind,
                                   path)
        events = json_lines(out, "inspect " + what)
        if not check(status == 0 and events, "%s: inspected" % what):
            continue
        jsons[what] = events
        source = os.path.join(work, "block.json")
        with open(source, "wb") as f:
            f.write(out)
        status, encoded, err = tools.run("qorvmail-inspect", "--encode",
                                         "--" + kind, source)
        check(status == 0 and encoded == block and not err,
              "%s: encoded back byte for byte (%d)" % (what, status))

    def encode(kind, events, *arguments):
        source = os.path.join(work, "edited.json")
        with open(source, "w", encoding="utf-8") as f:
            for event in events:
                f.write(json.dumps(event) + "\n")
        return tools.run("qorvmail-inspect", "--encode", "--" + kind,
                         *(list(arguments) + [source]))

    def edited(what, field, **changes):
        events = [dict(e) for e in jsons.get(what, [])]
        for event in events:
            if event.get("name") == field:
                event.update(changes)
        return events

    def without(what, name):
        return [e for e in jsons.get(what, []) if e.get("name") != name]

    golden = "golden registration"
    # An edit that keeps the layout: a string of the same length, as text
    # or as exact bytes.
    status, out, _ = encode("reg", edited(golden, "text1", text="cd"))
    check(status == 0 and out == reg_block(1, 2, b"cd", b"xyz", 3),
          "an edited string is encoded")
    status, out, _ = encode("reg", edited(golden, "text2", text="?",
                                          text_hex="ffff41"))
    check(status == 0 and out == reg_block(1, 2, b"ab", b"\xff\xffA", 3),
          "text_hex gives the exact bytes")
    # Without a size, laid out as the writers do from the record's fields
    # alone: written from scratch, or edited past the old layout.
    def field(name, **value):
        return dict({"event": "field", "name": name}, **value)
    laid_out = [
        ("reg", [{"event": "block", "kind": "registration"},
                 field("value1", value=1), field("value3", value=3),
                 field("text1", text="x", text_hex="82a0"),
                 field("text2", text="caf\u00e9")],
         reg_block(1, 0, b"\x82\xa0", "caf\u00e9".encode(), 3)),
        ("reg", [dict(e) for e in edited(golden, "text1", text="abcdef")
                 if e["event"] != "block"] +
         [{"event": "block", "kind": "registration"}],
         None),
        ("add", [{"event": "block", "kind": "add-data"},
                 field("ssId", value=7), field("payload", hex="616263"),
                 field("extra0..extra4", hex="e0e1e2e3e4"),
                 field("last three", hex="f1f2f3"),
                 field("length", value=99)],
         add_block(7, b"abc", extra=bytes([0xE0, 0xE1, 0xE2, 0xE3, 0xE4,
                                           0xF1, 0xF2, 0xF3]))),
        ("reply", [{"event": "block", "kind": "reply"},
                   field("SS_ID", value=5), field("information", hex="00ff")],
         reply_block(5, b"\x00\xff")),
    ]
    for kind, events, block in laid_out:
        if block is None:
            # The block line last: a field before it is refused.
            status, _, err = encode(kind, events)
            check(status == 2 and b"a field before the block event" in err,
                  "the block line comes first")
            events = events[-1:] + events[:-1]
            block = reg_block(1, 2, b"abcdef", b"xyz", 3)
        status, out, err = encode(kind, events)
        check(status == 0 and out == block,
              "laid out as the writers do: %s block (%d %r)"
              % (kind, status, err))
    status, out, err = encode("add", [{"event": "block", "kind": "add-data"},
                                      field("last three", hex="f1")])
    check(status == 2 and b'"last three" has 3 bytes, not 1' in err,
          "laid out: a field of fixed size with another size is refused")

    output = os.path.join(work, "out.bin")
    status, out, _ = encode("reg", jsons.get(golden, []), "--output", output)
    with open(output, "rb") as f:
        written = f.read()
    check(status == 0 and not out and
          written == reg_block(1, 2, b"ab", b"xyz", 3),
          "--output writes the block to a new file")
    if not tools.wine:
        check(os.stat(output).st_mode & 0o777 == 0o600,
              "--output: mode 0600")
    if not tools.wine:
        # The bytes could drive a terminal: never written to one.
        leader, follower = pty.openpty()
        try:
            source = os.path.join(work, "golden.json")
            with open(source, "w", encoding="utf-8") as f:
                f.writelines(json.dumps(e) + "\n"
                             for e in jsons.get(golden, []))
            done = subprocess.run(
                tools.command("qorvmail-inspect", "--encode", "--reg",
                              source), stdin=subprocess.DEVNULL,
                stdout=follower, stderr=subprocess.PIPE, timeout=60,
                check=False)
        finally:
            os.close(follower)
            os.close(leader)
        check(done.returncode == 2 and b"not written to a terminal" in
              done.stderr, "--encode refuses to write to a terminal")
    status, out, err = encode("reg", jsons.get(golden, []), "--output",
                              output)
    with open(output, "rb") as f:
        check(status == 2 and b"cannot create" in err and
              f.read() == written, "--output never overwrites a file")

    invalid = [
        ("reg", [{"event": "block", "kind": "registration", "size": "34"}],
         b'"size" must be'),
        ("add", jsons.get(golden, []), b"a registration block, not an "
         b"add-data block"),
        ("reg", without(golden, "after text2"),
         b"fewer than the block's 34"),
        # As many bytes as the block, one run twice and one not at all.
        ("reg", without(golden, "text2 offset") +
         [{"event": "field", "offset": 23, "name": "before text1",
           "hex": "78797a00"}],
         b"bytes 12 to 15 of the 34 are given by no field"),
        ("reg", edited(golden, "text1", text="abc"),
         b'"text2" disagrees at byte 23 with "text1"'),
        ("reg", edited(golden, "text1", text="a\0"),
         b"cannot hold a NUL"),
        ("reg", edited(golden, "value1", value=4294967296),
         b'"value1": "value" must be a whole number from 0 to 4294967295'),
        ("reg", edited(golden, "value1", value=-1), b'"value1": "value"'),
        ("reg", edited(golden, "text1", text_hex="6"),
         b'"text_hex": the last hex digit has no pair'),
        ("reg", edited(golden, "after text2", hex="zz"),
         b"is not a hex digit"),
        ("reg", edited(golden, "after text2", offset=30),
         b"reach past the block's 34"),
        ("reg", edited(golden, "value3", name="value4"),
         b'no field "value4"'),
        # A name from the text comes back escaped.
        ("reg", edited(golden, "value3", name="v\x1b[2J\n"),
         b'no field "v\\x1b[2J\\x0a"'),
        ("reg", jsons.get(golden, [])[:3] + jsons.get(golden, [])[2:],
         b'"value1" is given twice'),
        ("reg", [{"event": "field", "name": "value1", "offset": 0,
                  "value": 1}], b"a field before the block event"),
        ("reg", [{"event": "surprise"}], b'unknown event "surprise"'),
        ("reg", [], b"no block event"),
    ]
    for kind, events, reason in invalid:
        status, out, err = encode(kind, events)
        check(status == 2 and not out and reason in err,
              "refused (%s), status 2" % reason.decode())
    source = os.path.join(work, "broken.json")
    with open(source, "wb") as f:
        f.write(b'{"event": "block", "kind": "registration", "size": 34}\n'
                b'{"event": "field", "name"\n')
    status, out, err = tools.run("qorvmail-inspect", "--encode", "--reg",
                                 source)
    check(status == 2 and not out and b"line 2: not a JSON object" in err,
          "JSON that does not parse: its line, status 2")
    status, out, err = tools.run("qorvmail-inspect", "--json", "--reg",
                                 os.path.join(tools.data,
                                              "reg-too-short.hex"))
    with open(source, "wb") as f:
        f.write(out)
    status, out, err = tools.run("qorvmail-inspect", "--encode", "--reg",
                                 source)
    check(status == 2 and b"refused" in err,
          "the lines of a refused block are refused")
    # Well-formed lines whose block the reader refuses: status 1.
    status, out, err = encode("reg", edited(golden, "text1 offset",
                                            value=1000))
    check(status == 1 and not out and b"offset past the end" in err,
          "a block that the reader refuses: the reason, status 1")
    status, out, err = tools.run("qorvmail-inspect", "--encode", "--reg",
                                 "--json", source)
    check(status == 2 and b"--encode reads JSON" in err,
          "--encode with --json is a usage error")


def case_call(tools, work):
    """qorvmail-call: a message of any name sent and answered, the reply
    printed escaped and decoded, a registration and an add-data made from
    JSON text and taken by the symbol table."""
    endpoint = tools.endpoint(work, "call")
    broken = os.path.join(work, "broken.json")
    with open(broken, "wb") as f:
        f.write(b'{"event": "block", "kind": "reply", "size": 12}\n')
    for arguments, reason in (
            (["ring", endpoint, "X"], b"give send or answer"),
            (["send", endpoint], b"give ENDPOINT and NAME"),
            (["send", endpoint, "N" * 31], b"NAME has 1 to 30 bytes"),
            (["send", endpoint, "X", "--data", "a", "--hex", "00"],
             b"give one of --data, --file, --hex, --block"),
            (["send", endpoint, "X", "--count", "1"],
             b"--count goes with answer"),
            (["answer", endpoint, "X", "--wait", "1"],
             b"--wait goes with send"),
            (["send", endpoint, "X", "--timeout", "0"],
             b"--timeout takes 1 to 86400000 ms"),
            (["send", endpoint, "X", "--hex", "0"],
             b"--hex: the last hex digit has no pair"),
            (["send", endpoint, "X", "--file",
              os.path.join(work, "missing")], b"missing"),
            (["send", endpoint, "X", "--block", broken],
             b"broken.json: the fields give 0 bytes")):
        status, out, err = tools.run("qorvmail-call", *arguments)
        check(status == 2 and not out and reason in err,
              "call %s: status 2, %s" % (arguments[0], reason.decode()))

    # The answer: a registration reply written as text, its information
    # hostile (a forged line, a terminal escape, bytes not UTF-8).
    info = b"ok\n[call] forged\x1b[2J\x82\xa0"
    reply = reply_block(9, info)
    reply_json = os.path.join(work, "reply.json")
    with open(reply_json, "w", encoding="utf-8") as f:
        for event in [
                {"event": "block", "kind": "reply", "size": len(reply)},
                {"event": "field", "offset": 0, "name": "SS_ID", "value": 9},
                {"event": "field", "offset": 1, "name": "unused",
                 "hex": "00" * 7},
                {"event": "field", "offset": 8, "name": "info length",
                 "value": len(info)},
                {"event": "field", "offset": 12, "name": "information",
                 "hex": info.hex()}]:
            f.write(json.dumps(event) + "\n")
    message = b"ping\n\x1b]0;title\x07"
    message_file = os.path.join(work, "message.bin")
    with open(message_file, "wb") as f:
        f.write(message)
    answer = Server(tools, work, "qorvmail-call", "answer", endpoint,
                    "MY.PING", "--block", reply_json, "--count", "2")
    try:
        if not check(answer.wait_for(b"[answer] serving", 60),
                     "the answerer serves"):
            return
        status, out, _ = tools.run("qorvmail-call", "send", endpoint,
                                   "MY.PING", "--file", message_file)
        check(status == 0 and out.splitlines() ==
              [b'[call] sent "MY.PING", %d bytes: Ok' % len(message),
               b'[call] reply: %d bytes "\\x09\\x00\\x00\\x00\\x00\\x00\\x00'
               b'\\x00\\x%02x\\x00\\x00\\x00ok\\x0a[call] forged'
               b'\\x1b[2J\\x82\\xa0"' % (len(reply), len(info))],
              "send: the reply's bytes, escaped")
        status, out, _ = tools.run("qorvmail-call", "send", endpoint,
                                   "OTHER.NAME")
        check(status == 1 and out == b'[call] sent "OTHER.NAME", 0 bytes: '
              b'Unanswered\n', "a name that nobody answers: status 1")
        status, out, _ = tools.run("qorvmail-call", "send", endpoint,
                                   "MY.PING", "--reg-reply", "--json",
                                   "--hex", "00 ff")
        events = json_lines(out, "send --json")
        registration = events[0].get("reply", {}).get("registration", {}) \
            if events else {}
        check(status == 0 and len(events) == 1 and
              events[0]["status"] == "Ok" and events[0]["size"] == 2 and
              events[0]["reply"]["hex"] == reply.hex() and
              registration.get("ss_id") == 9 and
              text_of(registration, "information") == info,
              "send --reg-reply --json: the registration reply decoded, "
              "exact")
        check(answer.process.wait(timeout=60) == 0,
              "the answerer stops by itself after 2 answers")
    finally:
        answer.kill()
    printed = answer.output().splitlines()
    check(all(printable(line) for line in printed) and
          len([l for l in printed if l.startswith(b"[answer] ")]) == 5,
          "the answerer: every line its own, printable")
    check(any(b'"MY.PING" from ' in l and
              l.endswith(b'%d bytes "ping\\x0a\\x1b]0;title\\x07": answered'
                         % len(message))
              for l in printed) and
          any(b'"OTHER.NAME" from ' in l and l.endswith(b": declined")
              for l in printed) and
          printed[-1] == b"[answer] stopped after answering 2 messages "
          b"(--count)", "the answerer: each message escaped, the other "
          "name declined")

    # Senders at once, more than --count: no more than --count answered.
    answer = Server(tools, work, "qorvmail-call", "answer", endpoint,
                    "MY.PING", "--count", "1")
    senders = []
    try:
        if check(answer.wait_for(b"[answer] serving", 60),
                 "the answerer serves again"):
            senders += [subprocess.Popen(
                tools.command("qorvmail-call", "send", endpoint, "MY.PING"),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL) for _ in range(8)]
            said = [sender.communicate(timeout=60)[0] for sender in senders]
            check(answer.process.wait(timeout=60) == 0 and
                  sum(b": Ok" in out for out in said) <= 1,
                  "at most one sender answered")
    finally:
        for sender in senders:
            if sender.poll() is None:
                sender.kill()
                sender.wait(timeout=30)
        answer.kill()
    printed = answer.output().splitlines()
    check(len([l for l in printed if l.endswith(b": answered")]) == 1 and
          printed[-1] == b"[answer] stopped after answering 1 message "
          b"(--count)", "--count 1 answers one of the senders at once (%r)"
          % printed[-3:])

    # A registration and its add-data written as text, to the table.
    table_endpoint = tools.endpoint(work, "call-table")
    name = b"from text"
    reg_json = os.path.join(work, "reg.json")
    # Written from scratch: the record's fields alone, laid out as the
    # writers do.
    with open(reg_json, "w", encoding="utf-8") as f:
        for event in [
                {"event": "block", "kind": "registration"},
                {"event": "field", "name": "value1", "value": 4},
                {"event": "field", "name": "value2", "value": 5},
                {"event": "field", "name": "value3", "value": 6},
                {"event": "field", "name": "text1", "text": "from text"},
                {"event": "field", "name": "text2",
                 "text": "edited by hand"}]:
            f.write(json.dumps(event) + "\n")
    table = Server(tools, work, "qorvmail-symtab", "--json", table_endpoint)
    try:
        if not check(table.wait_for(b'"event":"serving"', 60),
                     "the table serves"):
            return
        status, out, _ = tools.run("qorvmail-call", "send", "--json",
                                   table_endpoint, "QORV.SYMSRC.REGISTER",
                                   "--block", reg_json)
        events = json_lines(out, "registration from text")
        registration = events[0].get("reply", {}).get("registration", {}) \
            if events else {}
        check(status == 0 and registration.get("ss_id") == 1 and
              b'"from text" is SS_ID 1' in text_of(registration,
                                                   "information"),
              "a registration from text: the table's SS_ID and information")
        # The source that registered it has left, so its SS_ID is in
        # quarantine: the table reads the add-data and refuses it as such.
        payload = b"payload from text"
        add_json = os.path.join(work, "add.json")
        with open(add_json, "w", encoding="utf-8") as f:
            for event in [
                    {"event": "block", "kind": "add-data",
                     "size": 24 + len(payload) + 7},
                    {"event": "field", "offset": 0, "name": "ssId",
                     "value": 1},
                    {"event": "field", "offset": 1, "name": "sourceId[1..7]",
                     "hex": "00" * 7},
                    {"event": "field", "offset": 8, "name": "length",
                     "value": len(payload)},
                    {"event": "field", "offset": 12, "name": "payload offset",
                     "value": 24},
                    {"event": "field", "offset": 16, "name": "extra0..extra4",
                     "hex": "00" * 5},
                    {"event": "field", "offset": 21, "name": "last three",
                     "hex": "00" * 3},
                    {"event": "field", "offset": 24, "name": "payload",
                     "hex": payload.hex()},
                    {"event": "field", "offset": 24 + len(payload),
                     "name": "after payload", "hex": "00" * 7}]:
                f.write(json.dumps(event) + "\n")
        status, out, _ = tools.run("qorvmail-call", "send", table_endpoint,
                                   "QORV.SYMSRC.ADDDATA", "--block", add_json)
        check(status == 1 and out == b'[call] sent "QORV.SYMSRC.ADDDATA", '
              b'48 bytes: Unanswered\n', "its add-data: refused, status 1")
        check(table.stop() == 0, "the table stopped cleanly")
    finally:
        table.kill()
    events = events_of(table, "the table")
    got = [e for e in events if e["event"] == "registration"]
    refused = [e for e in events if e["event"] == "refusal"]
    check(len(got) == 1 and text_of(got[0], "name") == name and
          got[0]["value1"] == 4 and text_of(got[0], "text2") ==
          b"edited by hand" and len(refused) == 1 and
          refused[0].get("ss_id") == 1 and
          refused[0]["reason"] == "SS_ID in quarantine",
          "the table read both as written")
    status, out, err = tools.run("qorvmail-call", "send", table_endpoint,
                                 "MY.PING")
    check(status == 2 and not out and b"qorvmail-call: " in err,
          "no host: status 2")


def case_load_json(tools, work):
    """qorvmail-load --json: the host's and a sender's statistics agree."""
    endpoint = tools.endpoint(work, "load")
    ran = serve_and_run(
        tools, work, b'"event":"serving"',
        ["qorvmail-load", "host", endpoint, "--json"],
        ["qorvmail-load", "send", endpoint, "--json", "--threads", "2",
         "--seconds", "1"])
    if ran is None:
        return
    status, out, printed = ran
    check(status == 0, "the sender's calls all went through (%d)" % status)
    sent = json_lines(out, "the sender")
    hosted = json_lines(printed, "the host")
    if not sent or not hosted:
        return
    stats = sent[-1]
    check(len(sent) == 1 and stats["event"] == "statistics" and
          stats["threads"] == 2 and stats["registrations"] > 0 and
          stats["reg_failures"] == 0 and stats["add_failures"] == 0 and
          sum(count for _, count in stats["reg_hist"]) ==
          stats["registrations"], "the sender: counts and histogram")
    check([e["event"] for e in hosted] == ["serving", "stop", "statistics"],
          "the host: serving, stop, statistics")
    check(hosted[-1]["registrations"] == stats["registrations"] and
          hosted[-1]["add_data"] == stats["add_data"] and
          hosted[-1]["host"]["malformed"] == 0,
          "the host counted what the sender sent")


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def events_of(server, what):
    return json_lines(server.output(), what)


def count_events(server, kind):
    text = server.output().decode("utf-8", "replace")
    return text.count('"event":"%s"' % kind)


def case_reclaim(tools, work):
    """SS_IDs held by the sources that registered them, kept in quarantine
    when the last one leaves, refused for add-data meanwhile, and free
    again after it, the lowest first."""
    endpoint = tools.endpoint(work, "reclaim")
    table = Server(tools, work, "qorvmail-symtab", "--json", "--quarantine",
                   "2", endpoint)
    try:
        if not check(table.wait_for(b'"event":"serving"', 60),
                     "the table serves"):
            return
        check(tools.run("qorvmail-source", endpoint, "a", "b")[0] == 0,
              "a and b registered")
        check(wait_until(lambda: count_events(table, "quarantine") == 2, 20),
              "both SS_IDs in quarantine once their source left")
        # While a and b are in quarantine: a new name gets another SS_ID,
        # add-data for a quarantined one is refused, and b comes back to
        # its own.
        check(tools.run("qorvmail-source", "--stray-id", "1", endpoint,
                        "c", "b")[0] == 0,
              "c and b registered, the add-data for SS_ID 1 refused")
        check(wait_until(lambda: count_events(table, "reclaim") == 3, 20),
              "the three SS_IDs free again after their quarantine")
        check(tools.run("qorvmail-source", endpoint, "d")[0] == 0,
              "d registered")
        check(table.stop() == 0, "the table stopped cleanly")
    finally:
        table.kill()
    events = events_of(table, "the table")
    ids = [(text_of(e, "name"), e["ss_id"]) for e in events
           if e["event"] == "registration"]
    check(ids == [(b"a", 1), (b"b", 2), (b"c", 3), (b"b", 2), (b"d", 1)],
          "SS_IDs: new ones apart from those in quarantine, a name's own "
          "again, and the lowest free one once the quarantine is over")
    refused = [e for e in events if e["event"] == "refusal"]
    check(len(refused) == 1 and refused[0]["ss_id"] == 1 and
          refused[0]["reason"] == "SS_ID in quarantine",
          "add-data for an SS_ID in quarantine is refused as such")
    left = [e for e in events if e["event"] == "left"]
    check([(e["cause"], e["released"]) for e in left] ==
          [("Goodbye", [1, 2]), ("Goodbye", [2, 3]), ("Goodbye", [1])],
          "each source left with a goodbye, releasing what it alone held")
    joined = [e for e in events if e["event"] == "joined"]
    check(len(joined) == 3 and
          [e["peer"] for e in joined] == [e["peer"] for e in left] and
          all(len(e["peer"]) == 32 for e in joined),
          "joined and left name the same peers")
    reclaimed = [(e["ss_id"], e["early"]) for e in events
                 if e["event"] == "reclaim"]
    check(sorted(reclaimed) == [(1, False), (2, False), (3, False)],
          "reclaim: each SS_ID once, after its whole quarantine")
    stats = events[-1]
    check(stats["reclaimed"] == 3 and stats["full"] == 0 and
          stats["host"]["joined_peers"] == 3 and
          stats["host"]["left_peers"] == 3, "statistics: reclaims and peers")


def case_full(tools, work):
    """255 names held: the 256th gets SS_ID 0 and the table says it is
    full; once their source left, a new name cuts a quarantine short."""
    endpoint = tools.endpoint(work, "full")
    names = ["n%d" % i for i in range(256)]
    table = Server(tools, work, "qorvmail-symtab", "--quarantine", "600",
                   "--max-names", "255", endpoint)
    text = Server(tools, work, "qorvmail-monitor", "--json", endpoint)
    try:
        if not check(table.wait_for(b"serving", 60), "the table serves"):
            return
        status, out, _ = tools.run("qorvmail-source", "--json", endpoint,
                                   *names)
        check(status == 1, "one of 256 names got no SS_ID (%d)" % status)
        registered = [e for e in json_lines(out, "the source")
                      if e["event"] == "registration"]
        check([e["ss_id"] for e in registered] == list(range(1, 256)) + [0],
              "SS_IDs 1 to 255, then 0")
        check(registered[-1]["information"] is not None and
              "table full" in registered[-1]["information"],
              "SS_ID 0 comes with information that says why")
        status, out, _ = tools.run("qorvmail-source", "--json", endpoint, "")
        nameless = [e for e in json_lines(out, "no name")
                    if e["event"] == "registration"]
        check(status == 1 and len(nameless) == 1 and
              nameless[0]["ss_id"] == 0 and
              "without a name" in (nameless[0]["information"] or ""),
              "a source without a name: SS_ID 0, and information that says why")
        check(table.wait_for(b"SS_ID 255 (\"n254\") has no holder", 30),
              "all 255 in quarantine once the source left")
        status, out, _ = tools.run("qorvmail-source", "--json", endpoint,
                                   "late")
        check(status == 0 and [e["ss_id"] for e in json_lines(out, "late")
                               if e["event"] == "registration"] == [1],
              "a new name takes the SS_ID whose quarantine began first")
        check(table.stop() == 0, "the table stopped cleanly")
    finally:
        text.kill()
        table.kill()
    printed = table.output()
    check(b'[symtab] table full: all 255 SS_IDs are held by joined sources, '
          b'"n255" gets SS_ID 0\n' in printed,
          "the table says it is full, and for which name")
    check(b'[symtab] SS_ID 1 ("n0") is free again, its quarantine cut short'
          in printed, "the quarantine cut short is said so")
    check(b"1 SS_IDs reclaimed (1 of them early), 1 registrations refused "
          b"as the table was full" in printed, "the summary counts both")
    pressure = [l for l in printed.split(b"\n")
                if l.startswith(b"[symtab] in the last ")]
    check(len(pressure) == 1 and pressure[0].endswith(
        b" s: 1 registrations refused as the table was full"),
          "the refusal is said once, in the second it came (%r)" % pressure)


def case_wait(tools, work):
    """A source started before its table waits for it with --wait, and
    fails at once without."""
    endpoint = tools.endpoint(work, "later")
    source = Server(tools, work, "qorvmail-source", "--json", "--wait",
                    "30000", endpoint, "early")
    table = None
    try:
        time.sleep(2)
        check(source.process.poll() is None,
              "the source still waits 2 s later")
        table = Server(tools, work, "qorvmail-symtab", endpoint)
        if not check(table.wait_for(b"serving", 60), "the table serves"):
            return
        served = time.monotonic()
        try:
            status = source.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - served
        check(status == 0 and b'"ss_id":1' in source.output(),
              "the source registered once the table served (%s)" % status)
        check(took < 5, "as soon as it served (%.1f s)" % took)
        check(table.stop() == 0, "the table stopped cleanly")
    finally:
        source.kill()
        if table is not None:
            table.kill()
    start = time.monotonic()
    status, out, err = tools.run("qorvmail-source",
                                 tools.endpoint(work, "nobody"), "x")
    took = time.monotonic() - start
    check(status == 2 and b"no host serves it" in err and not out,
          "without --wait, no table fails the source (%d)" % status)
    check(took < 10, "at once (%.1f s)" % took)


def copy_frame(name, block, status, blob, process=42):
    """A monitor's copy frame, as the host sends it."""
    return (struct.pack("<BI16sI32sIBII", 7, 0, b"\x11" * 16, process,
                        name.ljust(32, b"\0"), status,
                        0 if blob is None else 1, len(block),
                        0 if blob is None else len(blob)) +
            block + (blob or b""))


def event_frame(what, cause=0, dropped=0, peer=b"\x22" * 16, process=9):
    """A monitor's event frame, as the host sends it."""
    return struct.pack("<BI16sIBB", 8, dropped, peer, process, what, cause)


def watch_job(tools, work, endpoint, capture, names):
    """The main job watched by a monitor attached late, capturing to
    `capture`: a source that joined before it, then a source that sends
    `names`. Returns the monitor's output, or None when a step failed."""
    table = Server(tools, work, "qorvmail-symtab", endpoint)
    early = monitor = None
    try:
        if not check(table.wait_for(b"serving", 60), "the table serves"):
            return None
        # Joined long enough for the monitor to attach (wine starts each
        # program in seconds), then gone with its goodbye.
        early = Server(tools, work, "qorvmail-source", "--linger",
                       "8000" if tools.wine else "2500", endpoint, "early")
        if not check(early.wait_for(b"[source] add-data", 60),
                     "a source joined before the monitor"):
            return None
        status, out, _ = tools.run("qorvmail-monitor", "--peers", endpoint)
        check(status == 0 and out.endswith(b"1 peer present when it attached\n")
              and len(out.split(b"\n")) == 3 and
              b") present when it attached\n" in out,
              "--peers lists the one peer, and exits (%d)" % status)
        monitor = Server(tools, work, "qorvmail-monitor", "--capture",
                         capture, endpoint)
        if not check(monitor.wait_for(b"present when it attached\n", 60),
                     "the monitor attached"):
            return None
        status, _, _ = tools.run("qorvmail-source", "--stray-id", "200",
                                 endpoint, *names)
        check(status == 0, "the source's names all registered")
        deadline = time.monotonic() + 60
        while (monitor.output().count(b"left (Goodbye)") < 2 and
               time.monotonic() < deadline):
            time.sleep(0.1)
        check(monitor.output().count(b"left (Goodbye)") == 2,
              "the monitor saw both sources leave")
        check(monitor.stop() == 0, "the monitor stopped cleanly")
        check(table.stop() == 0, "the table stopped cleanly")
    finally:
        for server in (monitor, early, table):
            if server is not None:
                server.kill()
    return monitor.output()


def case_monitor(tools, work):
    """The monitor of the main job: the peers present when it attached,
    each message decoded and escaped, JSON, a capture that reads back byte
    for byte in both formats, filters, and refusals in the inspector's
    words."""
    names = hostile_names(tools)
    endpoint = tools.endpoint(work, "monitor")
    capture = os.path.join(work, "capture")
    printed = watch_job(tools, work, endpoint, capture, names)
    if printed is None:
        return
    lines = printed.split(b"\n")[:-1]
    check(all(printable(l) and l.startswith(b"[monitor] ") for l in lines),
          "the monitor printed printable ASCII only, a line each")
    check(b'registration "evil\\x0a[symtab] stopped by SIGINT"' in printed and
          b'"\\x1b[2J\\x1b[Hcleared"' in printed and
          b'answered Ok, SS_ID 2, information "symbol table' in printed,
          "registrations and their replies decoded, escaped")
    check(b"add-data for SS_ID 200, " in printed and
          b"answered Unanswered" in printed,
          "the stray add-data, and that nobody answered it")
    if not check(len([l for l in lines if l.endswith(b" joined")]) == 1 and
                 len([l for l in lines
                      if l.endswith(b") present when it attached")]) == 1 and
                 len([l for l in lines if l.endswith(b" left (Goodbye)")])
                 == 2, "one peer present, the source joined, both left as "
                 "peers it knew"):
        print(printed.decode())

    with open(capture, "rb") as f:
        check(f.read(4) == b"\x0a\x0d\x0d\x0a", "the capture is pcapng")
    status, out, _ = tools.run("qorvmail-monitor", "--json", "--read",
                               capture, "--capture", capture + ".again")
    check(status == 0, "the capture reads back")
    with open(capture, "rb") as a, open(capture + ".again", "rb") as b:
        check(a.read() == b.read(), "and is written again byte for byte")
    events = json_lines(out, "the capture")
    messages = [e for e in events if e["event"] == "message"]
    registered = [e["registration"] for e in messages if "registration" in e]
    check([text_of(r, "text1") for r in registered] == names and
          [e["reply"]["ss_id"] for e in messages if "registration" in e] ==
          list(range(2, len(names) + 2)),
          "JSON: each name byte for byte, and its SS_ID")
    added = [e for e in messages if "add_data" in e]
    check([e["add_data"]["ss_id"] for e in added] ==
          list(range(2, len(names) + 2)) + [200] and
          added[-1]["status"] == "Unanswered" and
          all(text_of(e["add_data"], "payload").startswith(b"data of ") or
              e["add_data"]["ss_id"] == 200 for e in added),
          "JSON: the add-data, whole, and how each was answered")
    left = [e for e in events if e["event"] == "left"]
    check([e["event"] for e in events[:2]] == ["present", "listed"] and
          events[1]["peers"] == 1 and [e["known"] for e in left] ==
          [True, True], "JSON: present, listed, and leaves of known peers")
    status, again, _ = tools.run("qorvmail-monitor", "--read", capture)
    check(status == 0 and again.split(b"\n")[:-2] == lines[1:-1],
          "read back, the same lines as live")
    status, _, _ = tools.run("qorvmail-monitor", "--read", capture,
                             "--capture", capture + ".raw", "--format", "raw")
    status, raw, _ = tools.run("qorvmail-monitor", "--read", capture + ".raw")
    check(status == 0 and raw == again, "written raw, it reads the same")

    # Filters: each passes what any of its values does; peer events pass
    # --name and --ss-id.
    source = [e for e in events if e["event"] == "joined"][0]["peer"]
    for arguments, want in (
            (["--name", "QORV.SYMSRC.ADD*"], [e for e in messages
                                              if "add_data" in e]),
            (["--name", "*.REG?STER", "--name", "NONE"],
             [e for e in messages if "registration" in e]),
            (["--ss-id", "200", "--ss-id", "2"],
             [messages[0], added[0], added[-1]]),
            (["--peer", source[:6].upper()], messages)):
        status, out, _ = tools.run("qorvmail-monitor", "--json", "--read",
                                   capture, *arguments)
        shown = json_lines(out, " ".join(arguments))
        check(status == 0 and
              [e for e in shown if e["event"] == "message"] == want and
              len([e for e in shown if e["event"] == "left"]) ==
              (1 if arguments[0] == "--peer" else 2),
              "%s: the messages it picks, the peer events it lets by"
              % " ".join(arguments))
    status, _, err = tools.run("qorvmail-monitor", "--read", capture,
                               "--peer", "xyz")
    check(status == 2 and b"--peer takes 1 to 32 hex digits" in err,
          "a peer that is no hex is a usage error")

    # Blocks that the readers refuse, in the inspector's words; a leave of
    # a peer it never heard of; and the end, in the monitor's own words.
    crafted = os.path.join(work, "crafted" if tools.wine else "crafted\\q")
    with open(crafted, "wb") as f:
        f.write(copy_frame(b"QORV.SYMSRC.REGISTER", b"\x01\x02\x03", 0,
                           b"\x07short"))
        f.write(copy_frame(b"OTHER\x1b", b"\x00hi", 3, None, process=0))
        f.write(event_frame(2, cause=3, dropped=5))
        f.write(b"\x07\x00")
    status, out, _ = tools.run("qorvmail-monitor", "--read", crafted)
    check(status == 1, "a capture cut inside a frame fails (%d)" % status)
    check(b"registration" not in out and
          b"refused at byte offset 3: too short (3 bytes, its fixed part "
          b"takes 28)" in out and
          b"reply of 6 bytes refused at byte offset 6: too short (6 bytes, "
          b"its header takes 12)" in out,
          "refusals of a block and of a reply, with offset and reason")
    check(b'"OTHER\\x1b" from peer 1111111111111111, 3 bytes "\\x00hi"; '
          b"answered Unanswered" in out,
          "another message: its name and bytes escaped")
    check(b"the host dropped 5 records here" in out and
          b"(process 9) left (ProcessGone), not seen before" in out,
          "drops, and a peer gone that it had not seen")
    check(b"[monitor] ended: " + crafted.encode() + b": ends inside a frame\n"
          in out, "the end says why, in its own words, not escaped")
    status, out, _ = tools.run("qorvmail-monitor", "--json", "--read", crafted)
    events = json_lines(out, "the crafted capture")
    refusal = events[0].get("refusal", {})
    check(refusal.get("reason") == "too short" and refusal.get("offset") == 3
          and events[0]["reply"]["refusal"]["reason"] == "too short" and
          events[3]["known"] is False,
          "JSON: the refusals' reasons and offsets, the unknown peer")

    # Captures in pcapng that are not what they say: each refused, with
    # the reason, and nothing read past the fault.
    good = pcapng([event_frame(3)])
    section = good[:28]
    packet = good[48:]
    for name, capture, reason in (
            ("of version 2", good[:12] + b"\x02" + good[13:],
             b"a pcapng section of another major version"),
            ("big-endian", section[:8] + b"\x1a\x2b\x3c\x4d" + section[12:],
             b"a big-endian pcapng section"),
            ("a length that is no block's", good[:32] + b"\x0d" +
             good[33:], b"a block of a length that is no pcapng block's"),
            ("lengths that differ", good[:-1] + b"\x01",
             b"a block whose lengths at its ends differ"),
            ("cut inside a block", good[:-3], b"ends inside a block"),
            ("a packet of no interface", section + packet,
             b"a packet of an interface the section does not describe"),
            ("another link type", good[:36] + b"\x01\x00" + good[38:],
             b"a packet of link type 1"),
            ("a packet longer than its block",
             good[:68] + b"\xff" + good[69:],
             b"a packet whose length passes its block")):
        path = os.path.join(work, "bad.pcapng")
        with open(path, "wb") as f:
            f.write(capture)
        status, out, _ = tools.run("qorvmail-monitor", "--read", path)
        check(status == 1 and b"bad.pcapng: " + reason in out and
              b"present" not in out, "pcapng %s: refused (%d)" % (name, status))

    # Records that the filter holds back give their drops to the next one
    # kept.
    with open(crafted, "wb") as f:
        f.write(copy_frame(b"FIRST", b"", 3, None))
        f.write(event_frame(1, dropped=5))
        f.write(copy_frame(b"LAST", b"", 3, None))
    status, _, _ = tools.run("qorvmail-monitor", "--read", crafted,
                             "--peer", "11", "--capture", crafted + ".kept")
    status, out, _ = tools.run("qorvmail-monitor", "--json", "--read",
                               crafted + ".kept")
    check(status == 0 and [(e["event"], e.get("count", e.get("name")))
                           for e in json_lines(out, "kept")][:3] ==
          [("message", "FIRST"), ("dropped", 5), ("message", "LAST")],
          "the drops of a record held back are kept with the next")


# The dissector's fields that the monitor's JSON does not carry: where
# the block's parts lie, and the bytes that nothing reads.
LAYOUT_FIELDS = {
    "qorvmail.kind", "qorvmail.reg", "qorvmail.add", "qorvmail.reply",
    "qorvmail.reg.text1_offset", "qorvmail.reg.text2_offset",
    "qorvmail.add.extension", "qorvmail.add.payload_offset",
    "qorvmail.add.extra", "qorvmail.add.tail", "qorvmail.reply.unused"}
EVENT_CODES = {"joined": 1, "left": 2, "present": 3, "listed": 4}
CAUSES = {1: "Goodbye", 2: "Silence", 3: "ProcessGone"}
STATUSES = ["Ok", "NoMaster", "NoClient", "Unanswered", "HostGone",
            "TimedOut", "Refused", "TooLarge", "HandlerFailed", "HostFull"]


def dissected(tools, capture):
    """Each packet of `capture` as tshark and the dissector show it:
    {field: (shown value, its bytes)}; None when tshark failed."""
    done = subprocess.run(
        [tools.tshark, "-X", "lua_script:" + tools.lua, "-r", capture,
         "-T", "json", "-x"], capture_output=True, timeout=120, check=False)
    if not check(done.returncode == 0 and b"Lua" not in done.stderr,
                 "tshark read %s with the dissector (%s)"
                 % (os.path.basename(capture), done.stderr[-300:])):
        return None
    packets = []
    errors = []
    for packet in json.loads(done.stdout):
        layers = packet["_source"]["layers"]
        if "Lua Error" in json.dumps(layers) or "_ws.lua" in layers:
            errors.append(layers["frame"]["frame.number"])
        fields = {}

        # The reply's refusal under "reply:", apart from the block's.
        def walk(tree, prefix):
            for key, value in tree.items():
                if key.endswith("_tree"):
                    walk(value, "reply:" if key == "qorvmail.reply_tree"
                         else prefix)
                elif key.endswith("_raw"):
                    continue
                elif key.startswith("qorvmail."):
                    raw = tree.get(key + "_raw")
                    fields[prefix + key] = (value, bytes.fromhex(raw[0])
                                            if raw else None)
        walk(layers.get("qorvmail", {}), "")
        packets.append(fields)
    check(not errors, "no Lua error in any packet of %s %s"
          % (os.path.basename(capture), errors[:10]))
    return packets


def expected_fields(event, dropped):
    """What the dissector must show of the record the monitor printed as
    `event`: {field: value}, values compared as tshark gives them (numbers
    as text) or as bytes."""
    want = {"qorvmail.dropped": str(dropped)}
    # The end of the list names no peer: its fields are zero.
    listed = event["event"] == "listed"
    want["qorvmail.peer"] = bytes(16) if listed else bytes.fromhex(event["peer"])
    want["qorvmail.process"] = "0" if listed else str(event["process"])
    if event["event"] != "message":
        want["qorvmail.event"] = str(EVENT_CODES[event["event"]])
        if event["event"] == "left":
            want["qorvmail.cause"] = event["cause"]
        return want
    want.update({"qorvmail.name": text_of(event, "name"),
                 "qorvmail.status": event["status"],
                 "qorvmail.length": str(event["size"]),
                 "qorvmail.has_blob": "0" if event["reply"] is None else "1",
                 "qorvmail.blob_length":
                     str(0 if event["reply"] is None else
                         event["reply"]["size"])})

    def refusal(of, prefix=""):
        want.update({prefix + "qorvmail.refusal.offset": str(of["offset"]),
                     prefix + "qorvmail.refusal.reason": of["reason"],
                     prefix + "qorvmail.refusal.detail": of["detail"]})
    if "registration" in event:
        r = event["registration"]
        want.update({"qorvmail.reg.text1": text_of(r, "text1"),
                     "qorvmail.reg.text2": text_of(r, "text2"),
                     "qorvmail.reg.value1": str(r["value1"]),
                     "qorvmail.reg.value2": str(r["value2"]),
                     "qorvmail.reg.value3": str(r["value3"])})
    elif "add_data" in event:
        a = event["add_data"]
        want.update({"qorvmail.add.ss_id": str(a["ss_id"]),
                     "qorvmail.add.length": str(a["length"]),
                     "qorvmail.add.payload": text_of(a, "payload")})
    elif "block" in event:
        want["qorvmail.block"] = text_of(event, "block")
    if "refusal" in event:
        refusal(event["refusal"])
    reply = event["reply"]
    if reply is not None and "refusal" in reply:
        refusal(reply["refusal"], "reply:")
    elif reply is not None and "blob" in reply:
        want["qorvmail.blob"] = text_of(reply, "blob")
    elif reply is not None:
        want.update({"reply:qorvmail.reply.ss_id": str(reply["ss_id"]),
                     "reply:qorvmail.reply.information":
                         text_of(reply, "information"),
                     "reply:qorvmail.reply.info_length":
                         str(len(text_of(reply, "information")))})
    return want


def shown_value(field, fields):
    """A field as the dissector showed it, in the form expected_fields
    gives: bytes for texts and blocks, names for statuses and causes."""
    value, raw = fields[field]
    field = field.split(":")[-1]
    if field == "qorvmail.name":
        return raw.split(b"\0")[0]
    if field in ("qorvmail.reg.text1", "qorvmail.reg.text2"):
        return raw[:-1]  # its terminator
    if field in ("qorvmail.peer", "qorvmail.block", "qorvmail.blob",
                 "qorvmail.add.payload", "qorvmail.reply.information"):
        return raw if raw is not None else b""
    if field == "qorvmail.status":
        return STATUSES[int(value)]
    if field == "qorvmail.cause":
        return CAUSES[int(value)]
    return value


def compare_dissected(tools, capture, what):
    """Every field that the dissector shows of `capture` equals the
    monitor's --json of it."""
    status, out, _ = tools.run("qorvmail-monitor", "--json", "--read",
                               capture)
    events = [e for e in json_lines(out, what) if e["event"] != "end"]
    packets = dissected(tools, capture)
    if packets is None:
        return
    records = []
    dropped = 0
    for event in events:
        if event["event"] == "dropped":
            dropped = event["count"]
        else:
            records.append((event, dropped))
            dropped = 0
    if not check(len(packets) == len(records),
                 "%s: a packet for each record (%d, %d)"
                 % (what, len(packets), len(records))):
        return
    compared = 0
    for number, (fields, (event, dropped)) in enumerate(zip(packets, records)):
        want = expected_fields(event, dropped)
        extra = {k for k in set(fields) - set(want)
                 if k.split(":")[-1] not in LAYOUT_FIELDS}
        got = {k: shown_value(k, fields) for k in want if k in fields}
        if not check(got == want and not extra,
                     "%s, packet %d: every field as in the JSON" %
                     (what, number + 1)):
            print("  dissector:", got, "extra:", sorted(extra))
            print("  monitor:  ", want)
        compared += len(want)
    check(compared > 0, "%s: %d fields compared" % (what, compared))


def pcapng(frames):
    """A pcapng capture of `frames`, as the monitor writes one."""
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + \
            struct.pack("<I", len(body) + 12)
    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", 147, 0, 0))
    for i, frame in enumerate(frames):
        out += block(6, struct.pack("<IIIII", 0, 0, i, len(frame),
                                    len(frame)) + frame)
    return out


def case_dissector(tools, work):
    """The Wireshark dissector against the monitor: a capture of the main
    job and one of forged blocks, every field that tshark shows equal to
    the monitor's --json; every prefix of every forged record dissected
    without a Lua error."""
    if not check(tools.tshark, "tshark is installed (scripts/install-deps.sh "
                 "tests installs it)"):
        return
    capture = os.path.join(work, "job.pcapng")
    if watch_job(tools, work, tools.endpoint(work, "dissector"), capture,
                 hostile_names(tools)) is None:
        return
    compare_dissected(tools, capture, "the main job")

    register = b"QORV.SYMSRC.REGISTER"
    adddata = b"QORV.SYMSRC.ADDDATA"
    reply = struct.pack("<B7sI", 7, b"\0" * 7, 4) + b"info"
    forged = [
        copy_frame(register, reg_block(1, 2, b"one", b"two", 3), 0, reply),
        copy_frame(register, b"\1\2\3", 0, b"\7short"),
        copy_frame(register, reg_block(1, 2, b"a", b"b", 3, text1_at=99), 0,
                   struct.pack("<B7sI", 1, b"", 50) + b"x"),
        copy_frame(register, reg_block(1, 2, b"a", b"b", 3)[:-9] + b"x" * 9,
                   3, None),
        copy_frame(register, struct.pack("<IIIII", 0, 0, 20, 0, 0) +
                   b"x" * 12, 3, None),
        copy_frame(adddata, add_block(9, b"payload", b"\1" * 7, b"\2" * 8),
                   0, None),
        copy_frame(adddata, add_block(9, b"payload")[:8] + le32(99) +
                   add_block(9, b"payload")[12:], 3, None),
        copy_frame(adddata, add_block(9, b"p", payload_at=0xFFFFFFF0), 3,
                   None),
        copy_frame(adddata, b"\0" * 10, 3, None),
        copy_frame(b"OTHER\x1b\n", b"\0hi\xff", 0, b"blob\x9b"),
        copy_frame(b"N" * 32, b"", 2, None),
        event_frame(3),
        event_frame(4, peer=b"\0" * 16, process=0),
        event_frame(1, dropped=7),
        event_frame(2, cause=2),
    ]
    forged_path = os.path.join(work, "forged.pcapng")
    with open(forged_path, "wb") as f:
        f.write(pcapng(forged))
    compare_dissected(tools, forged_path, "forged blocks")

    # Every prefix of every forged record, and a record of another kind.
    cut = [frame[:n] for frame in forged for n in range(len(frame))]
    cut_path = os.path.join(work, "cut.pcapng")
    with open(cut_path, "wb") as f:
        f.write(pcapng(cut + [b"\x09" * 40]))
    packets = dissected(tools, cut_path)
    check(packets is not None and len(packets) == len(cut) + 1,
          "every cut record dissected (%d)" % len(cut))
    status, out, _ = tools.run("qorvmail-monitor", "--read", cut_path)
    check(status == 1 and b"cut.pcapng: a record cut short\n" in out,
          "the monitor refuses a record cut short, and says so")


AS_OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534",
                 "--clear-groups"]


def as_other_user(folder, script):
    """Runs `script` with sh in `folder` as another user (nobody)."""
    return subprocess.run(AS_OTHER_USER + ["sh", "-c", 'cd "$0" && ' + script,
                                           folder],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=30, check=False).returncode


def case_capture(tools, work):
    """The files a monitor writes and reads where a user points it: a
    capture is made new for this user alone; what another user planted at
    its path (a symbolic link, a FIFO, a file of theirs, a file anyone may
    write) is refused and left as it was; --overwrite and --append only
    write to a file of this user's own; --read refuses what is not a
    regular file without waiting on it; a stop ends the monitor while it
    waits for a host."""
    frames = os.path.join(work, "frames")
    with open(frames, "wb") as f:
        f.write(copy_frame(b"OTHER", b"hi", 3, None))
        f.write(copy_frame(b"OTHER", b"again", 3, None))
    with open(frames, "rb") as f:
        records = f.read()

    def capture(path, *options):
        return tools.run("qorvmail-monitor", "--read", frames, "--capture",
                         path, "--format", "raw", *options, timeout=60)

    def refused(status, err, path, why):
        said = b"%s: cannot be written: " % path.encode()
        return status == 2 and said in err and why in err.split(said)[1]

    # A folder that everyone may write to and that is sticky, as /tmp, and
    # another user who plants there (root acts as nobody).
    shared = tempfile.mkdtemp(prefix="qorvmail-plant.", dir="/tmp")
    os.chmod(shared, 0o1777)
    try:
        new = os.path.join(shared, "new")
        status, out, err = capture(new)
        check(status == 0 and b'"again"' in out and not err,
              "a new capture (%d %r)" % (status, err))
        mode = os.stat(new).st_mode & 0o777
        with open(new, "rb") as f:
            check(f.read() == records, "holds the records as they came")
        # Wine maps a descriptor for the user alone to 0640 (its group
        # gets read): others get nothing either way.
        check(mode == 0o600 if not tools.wine else mode & 0o007 == 0,
              "made for this user alone (mode %o)" % mode)
        status, _, err = capture(new)
        check(refused(status, err, new, b"it exists already"),
              "a file there already is refused without --overwrite (%r)"
              % err)
        status, _, err = capture(new, "--append")
        with open(new, "rb") as f:
            check(status == 0 and f.read() == records * 2,
                  "--append writes after what this user's file holds")
        status, _, err = capture(new, "--overwrite")
        with open(new, "rb") as f:
            check(status == 0 and f.read() == records,
                  "--overwrite empties this user's file first")
        # The capture being read, by its own name or another: emptied it
        # would be lost, appended to it would grow without end.
        # (--overwrite first: it empties the capture before a faulty
        # --append could grow it.)
        os.chmod(frames, 0o600)
        for path in (frames, os.path.join(work, ".", "frames")):
            for option in ("--overwrite", "--append"):
                status, _, err = tools.run(
                    "qorvmail-monitor", "--read", frames, "--capture", path,
                    "--format", "raw", option, timeout=10)
                with open(frames, "rb") as f:
                    check(refused(status, err, path, b"--read reads") and
                          f.read() == records,
                          "%s onto the capture read is refused (%r)"
                          % (option, err))

        if not check(os.geteuid() == 0 and as_other_user(shared, "true") == 0,
                     "the test acts as another user (needs root)"):
            return
        check(as_other_user(shared, "echo victim > victim && "
                            "ln -s victim link && ln -s gone dangling && "
                            "echo theirs > theirs && "
                            "echo private > private && chmod 600 private && "
                            "echo anyone > anyone && chmod 666 anyone && "
                            "mkfifo fifo") == 0, "the other user plants")
        mine = os.path.join(work, "mine")
        with open(mine, "wb") as f:
            f.write(b"mine\n")
        os.chmod(mine, 0o600)
        os.link(mine, os.path.join(shared, "hard"))
        plants = [("link", b"it is a symbolic link"),
                  ("dangling", b"it is a symbolic link"),
                  ("fifo", b"FIFO"),
                  ("theirs", b"other user"),
                  ("anyone", b"other user"),
                  # A link to a file of this user's, as another user may
                  # make one where the system lets them.
                  ("hard", b"hard link")]
        if not tools.wine:
            # Wine shows every file as its one Windows user's, and this
            # one grants nothing to others: the build under wine cannot
            # tell it from root's own.
            plants.append(("private", b"it belongs to another user"))
        before = {name: os.lstat(os.path.join(shared, name))
                  for name in os.listdir(shared)}
        for name, why in plants:
            path = os.path.join(shared, name)
            for options in ([], ["--overwrite"], ["--append"]):
                started = time.monotonic()
                status, _, err = capture(path, *options)
                check(refused(status, err, path,
                              why if options or name in ("link", "dangling",
                                                         "fifo")
                              else b"it exists already") and
                      time.monotonic() - started < 30,
                      "%s %s: refused (%r)" % (name, " ".join(options), err))
        with open(os.path.join(shared, "victim"), "rb") as f:
            victim = f.read()
        after = {name: os.lstat(os.path.join(shared, name))
                 for name in os.listdir(shared)}
        check(victim == b"victim\n" and sorted(after) == sorted(before) and
              all(after[n].st_size == before[n].st_size and
                  after[n].st_mtime_ns == before[n].st_mtime_ns
                  for n in after if n != "new"),
              "nothing planted was written, emptied or made")

        status, out, err = tools.run(
            "qorvmail-monitor", "--read", os.path.join(shared, "fifo"),
            timeout=60)
        check(status == 2 and not out and b"fifo: cannot be opened: it is a"
              b" FIFO" in err, "--read refuses a FIFO at once (%r)" % err)
    finally:
        shutil.rmtree(shared, ignore_errors=True)

    # A stop while it waits for a host ends it.
    monitor = Server(tools, work, "qorvmail-monitor", "--wait", "600000",
                     tools.endpoint(work, "nobody"))
    try:
        time.sleep(3)
        check(monitor.process.poll() is None, "the monitor waits for a host")
        stopped = time.monotonic()
        status = monitor.stop(seconds=20)
        # The monitor ends at once with status 0. Under wine the process may
        # come back as killed (-9) all the same: wine kills a process at its
        # exit when a thread of it (here the reader, waiting in the
        # wineserver for a host) does not stop in time.
        ended = (0, -signal.SIGKILL) if tools.wine else (0,)
        check(status in ended and b"stopped by" in monitor.output() and
              time.monotonic() - stopped < 10,
              "a stop ends it at once (%s)" % status)
    finally:
        monitor.kill()


def case_peers(tools, work):
    """A peer is its identity and its process: a process that claims a
    joined source's identity frees none of its SS_IDs, so no other name
    gets one and its add-data stay its own; a source process holds at most
    --max-names names, and the table says so, and once a second what bit,
    and nothing while nothing does."""
    endpoint = tools.endpoint(work, "peers")
    table = Server(tools, work, "qorvmail-symtab", "--json", "--quarantine",
                   "0", "--max-names", "2", endpoint)
    victim = None
    try:
        if not check(table.wait_for(b'"event":"serving"', 60),
                     "the table serves"):
            return
        victim = Server(tools, work, "qorvmail-source", "--linger", "120000",
                        endpoint, "victim")
        if not check(victim.wait_for(b"add-data for SS_ID 1", 60),
                     "the victim registered"):
            return
        joined = [e for e in events_of(table, "the table")
                  if e["event"] == "joined"]
        if not check(len(joined) == 1, "the victim joined"):
            return
        status, out, _ = tools.run("qorvmail_exchange_peer", "claim",
                                   endpoint, joined[0]["peer"])
        check(status == 0 and b"claimed" in out,
              "another process claimed its identity (%d)" % status)
        check(wait_until(lambda: count_events(table, "left") == 1, 20),
              "and left")
        # With no quarantine, a freed SS_ID 1 would go to the next name.
        time.sleep(1.5)
        status, _, _ = tools.run("qorvmail-source", "--stray-id", "1",
                                 endpoint, "other")
        check(status == 1, "a source's add-data for SS_ID 1 was taken")
        status, _, _ = tools.run("qorvmail-source", endpoint, "a", "b", "c")
        check(status == 1, "a third name got no SS_ID")
        check(wait_until(lambda: count_events(table, "pressure") >= 1, 20),
              "the table said what bit")
        time.sleep(2.5)
        victim.kill()
        check(wait_until(lambda: count_events(table, "left") == 4, 20),
              "the victim left")
        check(table.stop() == 0, "the table stopped cleanly")
    finally:
        if victim is not None:
            victim.kill()
        table.kill()
    events = events_of(table, "the table")
    left = [e for e in events if e["event"] == "left"]
    check(left and left[0]["peer"] == joined[0]["peer"] and
          left[0]["process"] != joined[0]["process"] and
          left[0]["released"] == [],
          "the claimant was a peer of its own, and released nothing")
    ids = [(text_of(e, "name"), e["ss_id"]) for e in events
           if e["event"] == "registration"]
    check(ids == [(b"victim", 1), (b"other", 2), (b"a", 2), (b"b", 3),
                  (b"c", 0)],
          "the victim kept SS_ID 1, the others got new ones: %r" % ids)
    refused = [text_of(e, "information") for e in events
               if e["event"] == "registration" and e["ss_id"] == 0]
    check(len(refused) == 1 and b"the most a source may" in refused[0],
          "SS_ID 0 at the limit comes with information that says why")
    added = [(e["ss_id"], text_of(e, "name")) for e in events
             if e["event"] == "add-data"]
    check((1, b"victim") in added and (1, b"other") not in added,
          "add-data for SS_ID 1 is the victim's: %r" % added)
    limits = [e for e in events if e["event"] == "limit"]
    check(len(limits) == 1 and text_of(limits[0], "name") == b"c" and
          limits[0]["max_names"] == 2 and limits[0]["from"]["process"] > 0,
          "the limit bit once, for the third name")
    kinds = [e["event"] for e in events]
    pressure = [e for e in events if e["event"] == "pressure"]
    check(len(pressure) == 1 and pressure[0]["limited"] == 1 and
          0.9 <= pressure[0]["seconds"] < 3 and
          set(pressure[0]) == {"event", "seconds", "limited"} and
          kinds.index("pressure") > kinds.index("limit"),
          "one line for the second it bit, and none while nothing did: %r"
          % pressure)
    stats = events[-1]
    check(stats["limited"] == 1 and stats["full"] == 0,
          "statistics: the limit counted")


CASES = {"cli": case_cli, "hostile": case_hostile, "json": case_json,
         "inspect-json": case_inspect_json, "encode": case_encode,
         "call": case_call, "load-json": case_load_json,
         "reclaim": case_reclaim, "full": case_full, "wait": case_wait,
         "monitor": case_monitor, "capture": case_capture,
         "peers": case_peers, "dissector": case_dissector}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--bin", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--tshark", help="tshark, for the dissector")
    parser.add_argument("--lua", help="the dissector, qorvmail.lua")
    args = parser.parse_args()
    tools = Tools(args)
    with tempfile.TemporaryDirectory(prefix="qorvmail-tools.") as work:
        if args.case == "cli":
            case_cli(tools)
        else:
            CASES[args.case](tools, work)
    if failures:
        print("tools %s: %d checks failed" % (args.case, len(failures)))
        return 1
    print("tools %s: PASS" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
