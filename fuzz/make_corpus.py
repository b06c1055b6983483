#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds (seed-*) are the blocks of the documented examples and of the
unit tests' edge cases, well formed and hostile, each in its own small file.
Run it again after changing a seed; it rewrites only the files it names.
The found-* files beside them are inputs that long fuzzing runs found to
reach new code, kept (after -merge=1) so that the replay starts from there.
"""
import os
import random
import struct
import sys


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


SLACK = b"\0" * 7


def reg_block(v1, v2, v3, text1, text2, text1_at=20, text2_at=None):
    if text2_at is None:
        text2_at = 20 + len(text1) + 1
    return (le32(v1) + le32(v2) + le32(text1_at) + le32(text2_at) + le32(v3) +
            text1 + b"\0" + text2 + b"\0" + SLACK)


def add_block(ss_id, length, payload, offset=24, ext=b"\0" * 7,
              extras=b"\x10\x11\x12\x13\x14", tail=b"\x21\x22\x23"):
    return (bytes([ss_id]) + ext + le32(length) + le32(offset) + extras + tail +
            payload + SLACK)


def reply(ss_id, info, info_length=None):
    if info_length is None:
        info_length = len(info)
    return bytes([ss_id]) + b"\0" * 7 + le32(info_length) + info


EXAMPLE = reg_block(1, 2, 3, b"ab", b"xyz")

REG_BLOCK = {
    "example": EXAMPLE,
    "two-empty-strings": reg_block(1, 2, 3, b"", b""),
    "fixed-part-only-28": EXAMPLE[:20] + b"\0" * 8,
    "one-short-27": EXAMPLE[:27],
    "text1-offset-21": EXAMPLE[:8] + le32(21) + EXAMPLE[12:],
    "text1-offset-into-text2": EXAMPLE[:8] + le32(23) + EXAMPLE[12:],
    "text2-offset-ignored": EXAMPLE[:12] + le32(99) + EXAMPLE[16:],
    "text1-offset-at-end": EXAMPLE[:8] + le32(34) + EXAMPLE[12:],
    "text1-offset-wraps": EXAMPLE[:8] + le32(0xFFFFFFFF) + EXAMPLE[12:],
    "no-terminator": le32(1) * 2 + le32(20) + le32(21) + le32(3) + b"x" * 20,
    "text2-runs-to-end": b"\0" * 8 + le32(20) + b"\0" * 8 + b"ab\0" + b"y" * 10,
    # Shift_JIS: a double-byte character in text1, a text2 that ends in a
    # lead byte without its trail byte (its terminator takes a slack byte).
    "double-byte-and-lone-lead": (le32(1) + le32(2) + le32(20) + le32(23) +
                                  le32(3) + b"\x82\xa0\0" + b"x\x82\0" + b"\0" * 6),
    "text1-ends-in-lead-byte": reg_block(4, 5, 6, b"a\x82", b"b"),
}

ADD_BLOCK = add_block(7, 3, b"abc")
ADD_DATA = {  # byte 0: the receiving clerk's SS_ID
    "example-clerk-0": b"\0" + ADD_BLOCK,
    "example-clerk-7": b"\7" + ADD_BLOCK,
    "example-clerk-6-refused": b"\6" + ADD_BLOCK,
    "record-id-0-clerk-5": b"\5" + add_block(0, 3, b"abc"),
    "one-byte-payload-32": b"\0" + add_block(9, 1, b"z"),
    "no-payload-31": b"\0" + add_block(9, 0, b""),
    "payload-offset-25": b"\0" + add_block(7, 3, b"abc", offset=25),
    "payload-offset-past-end": b"\0" + add_block(7, 3, b"abc", offset=40),
    "length-past-end": b"\0" + add_block(7, 200, b"abc"),
    "offset-plus-length-wraps": b"\0" + add_block(7, 0x20, b"abc", offset=0xFFFFFFF0),
    "extension-bytes": b"\7" + add_block(7, 3, b"abc", ext=b"\1\2\3\4\5\6\7"),
}

REG_REPLY = {  # byte 0 steers the exchange (see reg_reply_fuzzer.cpp)
    "id-5-no-info": b"\0" + reply(5, b""),
    "id-200-five-bytes": b"\0" + reply(200, b"info!"),
    "id-0-five-bytes": b"\0" + reply(0, b"info!"),
    "blob-of-11": b"\0" + reply(5, b"")[:11],
    "info-past-blob": b"\0" + reply(5, b"abc", info_length=4),
    "info-length-wraps": b"\0" + reply(5, b"abc", info_length=0xFFFFFFFF),
    "unanswered": b"\x06" + reply(5, b"info!"),
    "no-blob": b"\x01",
    "block-allocation-fails": b"\x08" + reply(5, b"info!"),
    "info-allocation-fails": b"\x10" + reply(5, b"info!"),
    "code-page-932": b"\x20" + reply(17, b"\x82\xa0"),
}

rng = random.Random(7)
ROUND_TRIP = {
    "zeros-64": b"\0" * 64,
    "ones-64": b"\xff" * 64,
    "lead-bytes": (b"\x82\xa0\x82" * 20) + bytes(range(40)),
    "text": b"symbol source table\0xyz" * 4,
}
for n in (16, 48, 128, 300):
    ROUND_TRIP["random-%d" % n] = bytes(rng.randrange(256) for _ in range(n))

def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def hello(max_body=1 << 20, flags=0, peer=b"P" * 16, nonce=b"N" * 16,
          proof=b"", magic=b"ZKIP", version=2):
    return (b"\x01" + magic + le16(version) + le32(max_body) + le32(flags) +
            peer + nonce + bytes([len(proof) & 0xFF]) + proof)


def proof(data):
    return b"\x04" + bytes([len(data) & 0xFF]) + data


def verdict(outcome, magic=b"ZKIP", version=2):
    return b"\x05" + magic + le16(version) + le32(outcome)


def request(id_, name, payload, length=None):
    if length is None:
        length = len(payload)
    return b"\x02" + le32(id_) + name.ljust(32, b"\0")[:32] + le32(length) + payload


def frame_reply(id_, status, blob, has_blob=None, length=None):
    if has_blob is None:
        has_blob = 1 if blob is not None else 0
    blob = blob or b""
    if length is None:
        length = len(blob)
    return b"\x03" + le32(id_) + le32(status) + bytes([has_blob]) + le32(length) + blob


def copy(name, payload, status=0, blob=None, dropped=0, process=7,
         has_blob=None):
    if has_blob is None:
        has_blob = 1 if blob is not None else 0
    blob = blob or b""
    return (b"\x07" + le32(dropped) + b"P" * 16 + le32(process) +
            name.ljust(32, b"\0")[:32] + le32(status) + bytes([has_blob]) +
            le32(len(payload)) + le32(len(blob)) + payload + blob)


def event(what, cause, dropped=0, process=7):
    return (b"\x08" + le32(dropped) + b"P" * 16 + le32(process) +
            bytes([what, cause]))


# Byte 0 seeds the pieces, bytes 1-2 times 16 the limit (here 4096).
STREAM = b"\x05" + le16(256)
FRAME_READER = {
    # A whole connection: both hellos, the proof, the verdict, a request and
    # its reply.
    "introduction-request-reply": STREAM + hello() +
                                  hello(nonce=b"H" * 16, proof=b"h" * 32) +
                                  proof(b"j" * 32) + verdict(0) +
                                  request(1, b"QORV.SYMSRC.REGISTER", EXAMPLE) +
                                  frame_reply(1, 0, reply(5, b"info!")),
    "hello-with-proof": STREAM + hello(flags=1, proof=b"p" * 64),
    "reply-without-blob": STREAM + frame_reply(2, 3, None),
    "empty-request": STREAM + request(3, b"EMPTY", b""),
    "bad-magic": STREAM + hello(magic=b"ZKIQ"),
    "bad-version": STREAM + hello(version=1),
    "hello-unknown-flags": STREAM + hello(flags=0xFFFFFFFF),
    "proof-too-long": STREAM + hello(proof=b"t" * 65),
    "proof-frame-too-long": STREAM + proof(b"t" * 65),
    "verdict-of-another-version": STREAM + verdict(1, version=7),
    "verdict-unknown-outcome": STREAM + verdict(9),
    "verdict-bad-magic": STREAM + verdict(0, magic=b"ZKIQ"),
    "unknown-kind": STREAM + b"\x7f" + b"\0" * 20,
    "status-of-the-way": STREAM + frame_reply(4, 4, None),
    "blob-flag-2": STREAM + frame_reply(5, 0, b"x", has_blob=2),
    "length-without-blob": STREAM + frame_reply(6, 0, b"x", has_blob=0),
    "request-above-limit": STREAM + request(7, b"BIG", b"", length=4097),
    "request-4-gib": STREAM + request(8, b"BIG", b"", length=0xFFFFFFFF),
    "truncated-request": STREAM + request(9, b"CUT", b"abcdef")[:30],
    "name-without-terminator": STREAM + request(10, b"N" * 32, b"p"),
    # What a monitor is sent, and a goodbye.
    "monitor-feed": STREAM + hello(flags=1) + event(3, 0) + event(4, 0) +
                    event(1, 0) +
                    copy(b"QORV.SYMSRC.REGISTER", EXAMPLE,
                         blob=reply(5, b"info!")) +
                    event(2, 3, dropped=4) + b"\x06",
    "copy-too-long": STREAM + copy(b"BIG", b"a" * 3000, blob=b"b" * 2000),
    "copy-blob-flag": STREAM + copy(b"X", b"p", blob=b"q", has_blob=0),
    "event-unknown-cause": STREAM + event(2, 9),
    "event-joined-with-cause": STREAM + event(1, 1),
    # Heartbeats between and around the frames of a round trip.
    "beats": STREAM + b"\x09" + request(11, b"BEAT", b"p") + b"\x09\x09" +
             frame_reply(11, 0, b"r") + b"\x09",
    "beat-then-unknown-kind": STREAM + b"\x09" + b"\x0a" + b"\0" * 4,
}

CORPORA = {
    "reg_block": REG_BLOCK,
    "add_data": ADD_DATA,
    "reg_reply": REG_REPLY,
    "round_trip": ROUND_TRIP,
    "frame_reader": FRAME_READER,
}


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, seeds in CORPORA.items():
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
