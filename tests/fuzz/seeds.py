#!/usr/bin/env python3
"""Writes the seed corpus (tests/fuzz/corpus) from readable step lists.

An input is read the way the fuzz target's FuzzedDataProvider reads it: each
value from the end of the data backwards, in as many bytes as its range
needs. `encode` turns a list of steps into those bytes; run this script
after a change to the target's decoding, then `-merge=1` keeps the corpus
small. Usage: seeds.py [CORPUS_DIRECTORY]
"""
import hashlib
import pathlib
import sys

BOARD = {0: 0, 1: 1, 2: 2, 3: 3, 4: 7, 8: 8, 9: 9, "huge": 11}  # board number -> index in the target's list
OFFSET = {"start": 0, "one": 1, "last-unit": 2, "last-byte": 3, "end": 4, "past-end": 5, "control": 6, "huge": 8, "past-control": 9}
BEHAVIOUR = ["return", "acknowledge", "read", "write", "disable-own", "close-own", "close-all", "disable-other"]
CODES = ["version", "scan", "card-info", "register", "unregister", "config", "transfer", "enable", "wait", "disable"]
SERVING = ["normal", "not-served", "false-success"]
COUNTS = [0, 1, 3, 20, 31, 0xFFFFFFFF]


def value(v, top):
    """One value in 0..top, as the provider takes it."""
    length = (top.bit_length() + 7) // 8
    return [(v >> (8 * i)) & 0xFF for i in range(length)]  # the provider reads the last byte first


SECOND = ["read", "write", "status", "id", "install", "remove-all", "init"]


def encode(cards, steps, foreign_ahead=False, second=()):
    chunks = [value(len(cards) - 1, 2)]
    for kind, small in cards:
        chunks += [value(["memory", "io", "bridge-ports"].index(kind), 2), value(0 if small else 1, 1)]
    chunks.append(value(1 if foreign_ahead else 0, 1))
    chunks.append(value(len(second), 8))
    for kind, board, unit, offset, v in second:  # the second application thread's steps
        chunks += [value(SECOND.index(kind), 6), value(BOARD[board], 12), value(unit, 2), value(OFFSET[offset], 9),
                   value(v, 0xFFFFFFFF)]
    one_card = len(cards) == 1
    for step, *args in steps:
        op = ["init", "detect", "id", "open", "close", "close-all", "status", "write", "read", "install",
              "remove-all", "enable", "disable", "raise", "drop", "behaviour", "fault"].index(step)
        chunks.append(value(op, 16))
        card = lambda c: [] if one_card else [value(c - 1, len(cards) - 1)]
        if step in ("id",):
            chunks += [value(BOARD[args[0]], 12), value(1 if len(args) > 1 else 0, 1)]
        elif step in ("open",):
            chunks += [value(BOARD[args[0]], 12), value(args[1], 1)]
        elif step in ("close", "status", "enable", "disable"):
            chunks.append(value(BOARD[args[0]], 12))
        elif step == "write":  # board, unit (0 byte, 1 word, 2 bridge dword), offset, value
            chunks += [value(BOARD[args[0]], 12), value(args[3], 0xFFFFFFFF), value(args[1], 2),
                       value(OFFSET[args[2]], 9)]
        elif step == "read":  # board, unit, offset[, null]
            chunks += [value(BOARD[args[0]], 12), value(args[1], 2), value(0 if len(args) > 3 else 1, 7),
                       value(OFFSET[args[2]], 9)]
        elif step == "install":  # board, mode[, null]
            chunks += [value(BOARD[args[0]], 12), value(args[1], 3), value(0 if len(args) > 2 else 1, 7)]
        elif step == "raise":  # card, wait
            chunks += card(args[0]) + [value(1 if args[1] else 0, 1)]
        elif step == "drop":
            chunks += card(args[0])
        elif step == "behaviour":  # card, behaviour, other board
            chunks += card(args[0]) + [value(BEHAVIOUR.index(args[1]), 7), value(BOARD[args[2]], 12)]
        elif step == "fault":
            what = args[0]
            if what == "serving":
                chunks += [value(0, 4), value(CODES.index(args[1]), 9), value(SERVING.index(args[2]), 2)]
            elif what in ("enable-ok", "refuse"):
                chunks += [value(1 if what == "enable-ok" else 2, 4), value(1 if args[1] else 0, 1)]
            else:  # card-count / item-count, None for the true count
                chunks.append(value(3 if what == "card-count" else 4, 4))
                chunks += [value(1, 1)] if args[1] is None else [value(0, 1), value(COUNTS.index(args[1]), 5)]
    data = bytearray()
    for chunk in reversed(chunks):
        data += bytes(chunk)
    return bytes(data)


OPEN = [("init",), ("detect",), ("open", 1, 1)]
TWO = [("memory", False), ("memory", True)]
BOTH_ENABLED = [("init",), ("detect",), ("open", 1, 1), ("open", 2, 1), ("install", 1, 1), ("install", 2, 1),
                ("enable", 1), ("enable", 2)]
ENABLED = OPEN + [("install", 1, 1), ("enable", 1)]
ONE = [("memory", False)]
SEEDS = [
    (ONE, [("init",), ("detect",), ("id", 1), ("id", 0, "nulls"), ("id", 9)]),
    (ONE, [("detect",), ("id", 1), ("open", 1, 0), ("status", 1)]),
    (ONE, OPEN + [("status", 1), ("close", 1), ("close", 1), ("status", 1)]),
    (ONE, OPEN + [("open", 1, 1), ("open", 2, 0), ("close-all",), ("close", 1)]),
    (ONE, OPEN + [("write", 1, 0, "start", 0x5A), ("read", 1, 0, "start"), ("write", 1, 1, "last-unit", 0xBEEF),
                  ("read", 1, 1, "last-unit"), ("read", 1, 1, "last-byte"), ("write", 1, 0, "end", 1)]),
    (ONE, OPEN + [("write", 1, 2, "control", 0x43), ("read", 1, 2, "control"), ("read", 1, 2, "end"),
                  ("read", 1, 0, "start", "null"), ("write", 0, 0, "start", 1), ("read", "huge", 0, "start")]),
    ([("io", True)], OPEN + [("write", 1, 0, "start", 0x5A), ("read", 1, 0, "start"), ("read", 1, 1, "last-unit"),
                             ("read", 1, 2, "control"), ("read", 1, 0, "past-end")]),
    ([("bridge-ports", False)], ENABLED + [("raise", 1, True), ("drop", 1), ("raise", 1, True), ("disable", 1)]),
    (ONE, ENABLED + [("behaviour", 1, "acknowledge", 1), ("raise", 1, True), ("raise", 1, True), ("disable", 1)]),
    (ONE, ENABLED + [("raise", 1, True), ("drop", 1), ("raise", 1, True), ("close", 1)]),
    (ONE, ENABLED + [("behaviour", 1, "read", 1), ("raise", 1, True), ("drop", 1), ("close-all",)]),
    (ONE, ENABLED + [("behaviour", 1, "write", 1), ("raise", 1, True), ("drop", 1), ("disable", 1)]),
    (ONE, ENABLED + [("behaviour", 1, "disable-own", 1), ("raise", 1, True), ("drop", 1), ("disable", 1)]),
    (ONE, ENABLED + [("behaviour", 1, "close-own", 1), ("raise", 1, True), ("drop", 1), ("close", 1)]),
    (ONE, ENABLED + [("behaviour", 1, "close-all", 1), ("raise", 1, True), ("drop", 1), ("close-all",)]),
    ([("memory", False), ("memory", True)],
     [("init",), ("detect",), ("open", 1, 1), ("open", 2, 1), ("install", 1, 1), ("install", 2, 2), ("enable", 1),
      ("enable", 2), ("behaviour", 1, "disable-other", 2), ("behaviour", 2, "acknowledge", 2), ("raise", 2, True),
      ("raise", 1, True), ("drop", 1), ("raise", 2, True), ("close-all",)]),
    ([("memory", False), ("bridge-ports", False)],
     [("init",), ("detect",), ("open", 1, 1), ("open", 2, 1), ("install", 1, 1), ("install", 2, 1), ("enable", 1),
      ("enable", 2), ("behaviour", 1, "close-all", 1), ("behaviour", 2, "acknowledge", 2), ("raise", 2, False),
      ("raise", 1, True), ("drop", 1), ("disable", 2), ("close-all",)]),
    (ONE, OPEN + [("install", 1, 0), ("install", 1, 3), ("install", 9, 1), ("install", 1, 1, "null"),
                  ("enable", 1), ("install", 1, 2), ("enable", 1), ("enable", 1), ("disable", 1), ("disable", 0)]),
    (ONE, ENABLED + [("remove-all",), ("raise", 1, True), ("drop", 1), ("disable", 1), ("enable", 1)]),
    (ONE, OPEN + [("write", 1, 2, "control", 0x43), ("install", 1, 1), ("behaviour", 1, "close-own", 1),
                  ("raise", 1, False), ("enable", 1), ("drop", 1), ("close", 1)]),
    (ONE, OPEN + [("write", 1, 2, "control", 0x43), ("install", 1, 1), ("behaviour", 1, "close-all", 1),
                  ("raise", 1, False), ("enable", 1), ("drop", 1), ("close-all",)]),
    (TWO, BOTH_ENABLED + [("behaviour", 1, "close-all", 1), ("behaviour", 2, "close-all", 2), ("raise", 1, False),
                          ("raise", 2, False), ("raise", 1, True), ("raise", 2, True), ("drop", 1), ("drop", 2),
                          ("close-all",)]),
    (ONE, ENABLED + [("behaviour", 1, "read", 1), ("raise", 1, False), ("close-all",)]),
    (ONE, ENABLED + [("behaviour", 1, "write", 1), ("raise", 1, False), ("close", 1)]),
    (ONE, [("fault", "serving", "version", "not-served"), ("init",), ("detect",), ("open", 1, 0),
           ("fault", "serving", "version", "normal"), ("detect",), ("open", 1, 0)]),
    (ONE, [("fault", "card-count", 31), ("init",), ("detect",), ("open", 1, 0), ("fault", "card-count", None),
           ("open", 1, 0)]),
    (ONE, [("fault", "item-count", 20), ("init",), ("detect",), ("open", 1, 1), ("fault", "item-count", None),
           ("open", 1, 1), ("close", 1)]),
    (ONE, [("fault", "refuse", True), ("init",), ("detect",), ("open", 1, 0), ("fault", "refuse", False),
           ("open", 1, 0)]),
    (ONE, OPEN + [("install", 1, 1), ("fault", "enable-ok", False), ("enable", 1), ("fault", "enable-ok", True),
                  ("enable", 1), ("raise", 1, True), ("disable", 1)]),
    ([("io", False)], OPEN + [("fault", "serving", "transfer", "not-served"), ("read", 1, 0, "start"),
                              ("fault", "serving", "transfer", "false-success"), ("write", 1, 1, "start", 7),
                              ("read", 1, 1, "start")]),
    (ONE, ENABLED + [("fault", "serving", "wait", "false-success"), ("raise", 1, True), ("drop", 1),
                     ("disable", 1)]),
    (ONE, ENABLED + [("fault", "serving", "disable", "false-success"), ("disable", 1), ("close", 1)]),
    (ONE, [("init",), ("detect",), ("fault", "serving", "register", "not-served"), ("open", 1, 1),
           ("fault", "serving", "card-info", "false-success"), ("open", 1, 1),
           ("fault", "serving", "config", "not-served"), ("open", 1, 1)]),
]

# Inputs that once showed faults of the library, kept as seeds so that every
# run goes through them again.
SEEDS += [
    # callbacks that stop each other's boards
    (TWO, BOTH_ENABLED + [("behaviour", 1, "disable-other", 2), ("behaviour", 2, "disable-other", 1),
                          ("raise", 1, False), ("raise", 2, False), ("raise", 1, True), ("raise", 2, True),
                          ("drop", 1), ("drop", 2), ("close-all",)]),
    # an unaligned bridge dword beside the interrupt control register
    (ONE, ENABLED + [("behaviour", 1, "acknowledge", 1), ("raise", 1, True), ("read", 1, 2, "past-control"),
                     ("raise", 1, True), ("write", 1, 2, "past-control", 0), ("read", 1, 2, "past-control"),
                     ("raise", 1, True), ("disable", 1)]),
    # a 9050 card of other subsystem ids ahead of the board
    (ONE, [("init",), ("detect",), ("open", 1, 0), ("write", 1, 0, "start", 0x5A), ("open", 2, 0),
           ("close-all",)], True),
    # a callback's register reads during driver checks
    (ONE, ENABLED + [("behaviour", 1, "read", 1), ("raise", 1, False), ("init",), ("init",), ("init",),
                     ("close", 1)]),
    # a wait the driver does not serve
    (ONE, ENABLED + [("fault", "serving", "wait", "not-served"), ("raise", 1, True), ("drop", 1),
                     ("disable", 1)]),
]

# A second application thread reading, writing and installing while the
# first opens, enables, stops and closes the same boards.
SECOND_THREAD = [("read", 1, 1, "start", 0), ("write", 1, 0, "one", 0x5A), ("read", 1, 2, "control", 0),
                 ("install", 1, 0, "start", 1), ("status", 1, 0, "start", 0), ("id", 2, 0, "start", 0)]
SEEDS += [
    (TWO, BOTH_ENABLED + [("behaviour", 1, "acknowledge", 1), ("raise", 1, True), ("close", 1), ("open", 1, 1),
                          ("install", 1, 1), ("enable", 1), ("raise", 1, True), ("close-all",)], False,
     SECOND_THREAD),
    (TWO, BOTH_ENABLED + [("behaviour", 1, "disable-other", 2), ("behaviour", 2, "close-all", 2),
                          ("raise", 1, True), ("raise", 2, True), ("remove-all",), ("disable", 1), ("close-all",)],
     False, SECOND_THREAD + [("remove-all", 1, 0, "start", 0), ("init", 1, 0, "start", 0)]),
    ([("io", False)], OPEN + [("write", 1, 0, "start", 7), ("close", 1), ("open", 1, 0), ("close-all",)], False,
     [("read", 1, 0, "start", 0), ("write", 1, 1, "start", 9)]),
]


def main():
    here = pathlib.Path(__file__).parent
    corpus = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    for cards, steps, *rest in SEEDS:
        data = encode(cards, steps, *rest)
        (corpus / hashlib.sha1(data).hexdigest()).write_bytes(data)


if __name__ == "__main__":
    main()
