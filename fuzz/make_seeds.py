#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input in the layout its target reads (see the comment at
the top of each fuzz_*.cc), built from real encodings: the typed values and
strings of the data encoding, the object records of the record format (the
worked example of doc/format.md among them), and operation scripts that walk
the buffers and markable streams through growth, wrap-around, back-patching
and close. Run it again after changing a target's input layout:

    python3 fuzz/make_seeds.py
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


# ---- The data encoding

def short(v):
    return struct.pack(">h", v)


def long_(v):
    return struct.pack(">i", v)


def utf_text(s):
    raw = s.encode("utf-16-be", "surrogatepass")
    out = bytearray()
    for c in (int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)):
        if 0x0001 <= c <= 0x007F:
            out.append(c)
        elif c <= 0x07FF:
            out += bytes([0xC0 | (c >> 6), 0x80 | (c & 0x3F)])
        else:
            out += bytes([0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F)])
    return bytes(out)


def utf(s):
    text = utf_text(s)
    header = struct.pack(">H", len(text)) if len(text) < 0xFFFF else b"\xff\xff" + long_(len(text))
    return header + text


def record(object_id, name, data=b""):
    """One object record as the object output stream writes it."""
    name_bytes = utf(name)
    return short(2 + 4 + len(name_bytes) + 4) + long_(object_id) + name_bytes + long_(len(data)) + data


NULL_RECORD = record(0, "")


def back_reference(object_id):
    return record(object_id, "")


# ---- fuzz_buffers: ring steps start with an odd byte, FIFO steps with an even one.

def ring_write(data, position_selector):
    return bytes([1, 0, len(data)]) + bytes(data) + bytes([position_selector])


def ring_forget_front(count_selector):
    return bytes([1, 2, count_selector])


def ring_read(position_selector, count_selector):
    return bytes([1, 1, position_selector, count_selector, 9, 9, 9])


def fifo_write(data):
    return bytes([0, 0, len(data)]) + bytes(data)


def buffers_seeds():
    # Capacity 8 with the head at 6 and 4 bytes held, then 6 bytes written at
    # position 4: the wrapped tail moves to the new end (position selectors
    # 85, 21 and 25 pick positions 0, 2 and 4).
    write("fuzz_buffers", "grow_wrapped", ring_write(range(1, 9), 85) + ring_forget_front(6) +
          ring_write([10, 11], 21) + ring_write([20, 21, 22, 23, 24, 25], 25) + ring_read(0, 10) + bytes([1, 4]))
    # Extreme positions: negative, overflowing the end, past the largest block.
    write("fuzz_buffers", "extremes", ring_write([1], 0) + ring_write([1, 2], 2) + ring_write([1], 4) +
          ring_write([], 3) + bytes([1, 1, 250, 243, 0, 0, 0]))
    write("fuzz_buffers", "fifo", fifo_write(b"hello") + bytes([0, 1, 3, 0, 0]) + bytes([0, 2, 1]) +
          bytes([0, 1, 9, 0, 0]) + fifo_write(b"pipe") + bytes([0, 3]))


# ---- fuzz_pipe: 0/1 readBytes, 2 readSomeBytes (each with 2 bytes for the
# caller's sequence, then a count selector), 3/4 writeBytes, 5 skipBytes,
# 6 available, 7 close input (0), close output (1) or flush (2).

def pipe_write(data):
    return bytes([3, len(data)]) + bytes(data)


def pipe_seeds():
    # A skip beyond what is waiting, swallowed and cut writes, then the closes.
    write("fuzz_pipe", "remembered_skip", pipe_write(b"abcd") + bytes([5, 10]) + pipe_write(b"xyz") +
          pipe_write(b"12345") + bytes([6]) + bytes([2, 0, 0, 9]) + bytes([7, 1]) + bytes([0, 0, 0, 10]) +
          bytes([2, 7, 7, 3]) + bytes([7, 0]) + pipe_write(b"late") + bytes([6]))
    # Negative counts and the 2^31 - 1 limit of a remembered skip.
    write("fuzz_pipe", "limits", bytes([5, 243]) + bytes([5, 240]) + pipe_write(b"q") + bytes([0, 0, 0, 240]) +
          bytes([5, 245]) + bytes([7, 2]) + bytes([6]))


# The chain layouts in which the data input and markable targets compare the
# fast and the literal read paths, by the value that picks each (see
# fuzz/compare_paths.h), with the suffix of its seeds' names. An input runs
# one layout; each seed of those targets is written once for every layout.
LAYOUTS = [(0, ""), (1, "_two_markables"), (2, "_pipe"), (3, "_pipe_only")]

# The letters of that comparison (kDataLetters of tests/support/read_paths.h):
# an operation byte b picks COMPARED[b % len(COMPARED)]. After A, the next byte
# is a re-chain that the foreign source makes from inside its call number
# `index` (from the arming on) of a kind: 0 readBytes, 1 readSomeBytes,
# 2 available. It re-chains the stream at `place` (0 the reader, 1 the
# markable stream next to it, 2 the first markable stream) to another source
# (target 0), a tap in front of the stream it had (1) or nothing (2).
COMPARED = "bcslfduurkmjxFMJXSaA"
READ_BYTES, READ_SOME_BYTES, AVAILABLE = range(3)
OTHER, TAP, NOTHING = range(3)


def compared(letters):
    return bytes(COMPARED.index(c) for c in letters)


def rechain(call, index, place, target):
    return compared("A") + bytes([call + 3 * target + 9 * place + 27 * index])


# ---- fuzz_data_input: [k][k operation bytes][source byte][data]; the source
# byte holds the piece size (bits 0-2), the layout (bits 3-4) and the lying
# source (bit 7).

BOOLEAN, BYTE, CHAR, SHORT, LONG, FLOAT, DOUBLE, STRING, HYPER = range(9)


def plain(kind, n):  # kind 0 readBytes, 1 readSomeBytes, 2 skipBytes, 3 available
    return 9 + kind + 13 * (n + 2)


def data_seed(name, ops, data, piece=0):
    for layout, suffix in LAYOUTS:
        write("fuzz_data_input", name + suffix,
              bytes([len(ops)]) + bytes(ops) + bytes([piece | layout << 3]) + bytes(data))


def data_seeds():
    data_seed("values", [BOOLEAN, BYTE, CHAR, SHORT, LONG, FLOAT, DOUBLE, STRING, HYPER],
              b"\x02\x7f" + b"\x20\xac" + short(-2) + long_(-1) + struct.pack(">f", 1.0) +
              struct.pack(">d", -2.5) + utf("Hi"))
    data_seed("strings", [STRING],
              utf("") + utf("Hi") + utf("A\u00e9\u20ac") + utf("\u0000") + utf("\U0001F600") +
              b"\xff\xff" + long_(3) + b"ABC" + b"\x00\x01\x00")
    data_seed("malformed_strings", [STRING],
              b"\x00\x01\xc3\x41" + b"\x00\x02\xc3\x41" + b"\x00\x03\xe2\x41\x82" + b"\x00\x01\x80" +
              b"\x00\x01\xf0" + b"\x00\x04\x41\x42")
    data_seed("huge_string_header", [STRING], b"\xff\xff" + long_(0x7FFFFFFF) + b"abc")
    data_seed("plain_operations", [plain(0, 4), plain(1, 3), plain(2, 2), plain(3, 0), LONG],
              bytes(range(40)), piece=2)
    data_seed("end_inside_values", [DOUBLE, LONG], struct.pack(">d", 1.0)[:6])
    # Re-chains from inside the source's calls, for the comparison of the
    # two paths: the reader to another source, the markable stream to a tap,
    # the first markable stream to nothing while marks hold bytes.
    data_seed("rechains", rechain(READ_BYTES, 0, 0, OTHER) + compared("bs") +
              rechain(READ_BYTES, 1, 1, TAP) + compared("ulMbbJ") + rechain(READ_BYTES, 0, 2, NOTHING) +
              compared("bcJb"), long_(7) + utf("Hi") + bytes(range(97, 113)))
    data_seed("rechains_in_strings", compared("mb") + rechain(READ_SOME_BYTES, 0, 1, OTHER) + compared("Sjcu") +
              rechain(AVAILABLE, 0, 0, TAP) + compared("aSuFu"), utf("abc") + utf("de") + b"xyz", piece=2)
    # A source that lies about its counts (the high bit of the piece byte):
    # the operation bytes also pick the lies and move marks (12 create,
    # 13 jump back, 14 delete, 15 jump to the furthest).
    data_seed("lying_source", [12, LONG, 13 + 16, STRING, 1 + 16 * 3, 15, 14, DOUBLE, 8 + 16 * 5],
              long_(7) + utf("Hi") + struct.pack(">d", 2.0) + bytes(range(16)), piece=0x80)


# ---- fuzz_markable

def out_write(data):
    return bytes([0, len(data)]) + bytes(data)


CREATE, JUMP_FURTHEST, CLOSE = bytes([2]), bytes([5]), bytes([7])


def out_delete(selector):
    return bytes([3, selector])


def out_jump(selector):
    return bytes([4, selector])


def out_offset(selector):
    return bytes([6, selector])


SET_SINK_0, SET_SINK_1, CLEAR_SINK, FAIL_NEXT_WRITE = bytes([8, 1]), bytes([8, 2]), bytes([8, 0]), bytes([9, 0])


def markable_seeds():
    # The worked sequence of marks, jumps and overwrites (mark selectors pick
    # live marks in id order).
    write("fuzz_markable", "output_worked_sequence", bytes([0]) + SET_SINK_0 + CREATE + out_write(b"AB") + CREATE +
          out_write(b"CDEF") + out_jump(1) + out_write(b"xy") + out_write(b"123") + out_offset(1) + out_jump(0) +
          out_offset(1) + out_delete(0) + JUMP_FURTHEST + out_delete(0) + out_write(b"Z") + CLOSE)
    # Back-patching a length, a refused release, a second next stream.
    write("fuzz_markable", "output_back_patch", bytes([0]) + SET_SINK_0 + CREATE + out_write(b"\0\0\0\0") +
          out_write(b"0123456789") + out_offset(0) + out_jump(0) + out_write(long_(10)) + JUMP_FURTHEST +
          FAIL_NEXT_WRITE + out_delete(0) + SET_SINK_1 + out_write(b"!") + CLEAR_SINK + out_write(b"?") +
          SET_SINK_0 + CLOSE + out_write(b"late"))
    source = bytes(range(65, 65 + 20))

    def read(count, op=0):
        return bytes([op, count, 0, 0])

    def input_seed(name, rest):
        # An odd first byte picks the input stream, its bits 1-2 the layout.
        for layout, suffix in LAYOUTS:
            write("fuzz_markable", name + suffix, bytes([1 | layout << 1]) + rest)

    set_source, mark, available, close = bytes([10, 1]), bytes([5]), bytes([3]), bytes([4])
    # The worked input sequence: mark, read ahead, jump back, read again.
    input_seed("input_worked_sequence", bytes([len(source) // 2]) + source + bytes([3]) + set_source +
               mark + read(4) + bytes([7, 0]) + read(2) + read(4) + bytes([9, 0]) + bytes([6, 0]) + read(3, 1) +
               available + bytes([2, 5]) + close + read(1))
    input_seed("input_skips_and_reads", bytes([len(source) // 2]) + source + bytes([2]) + set_source +
               mark + bytes([2, 3]) + bytes([7, 0]) + read(10, 1) + bytes([8]) + read(2) + bytes([6, 0]) + read(40) +
               bytes([2, 250]) + available + close + bytes([6, 0]) + set_source + read(5))
    # Operations that the comparison of the two paths reads as re-chains from
    # inside the source's calls, with marks held on both markable streams.
    input_seed("input_rechains", bytes([len(source) // 2]) + source + bytes([3]) +
               compared("Mmb") + rechain(READ_BYTES, 1, 1, OTHER) + compared("bcjuJl") +
               rechain(AVAILABLE, 0, 0, TAP) + compared("xbaXS") + rechain(READ_BYTES, 0, 2, NOTHING) + compared("kb"))


# ---- fuzz_object_input: [flags][records]; the fixture object's data is a
# program of one byte per step: 0 stop, 1 long, 2 string, 3 object, 4 object
# caught, 5 double, 6 short, 7 fixture failure.

READER = "fz.Reader"


def program(*steps):
    return b"".join(steps) + b"\x00"


def object_seeds():
    alpha = record(1, "Alpha1", long_(7) + record(2, "Beta22", short(-1)))
    assert len(alpha) == 42
    write("fuzz_object_input", "worked_example", b"\x00" + alpha + back_reference(2))
    inner = record(2, READER, program(b"\x06" + short(-1)))
    outer = record(1, READER, program(b"\x01" + long_(7), b"\x03" + inner, b"\x02" + utf("label")))
    write("fuzz_object_input", "nested_readers", b"\x00" + outer + back_reference(2) + NULL_RECORD)
    cycle = record(1, READER, program(b"\x03" + record(2, READER, program(b"\x03" + back_reference(1)))))
    write("fuzz_object_input", "cycle_through_data_stream", b"\x01" + cycle + back_reference(1))
    odd = (record(1, "fz.Plain", b"xyz") + record(2, "fz.Throws") + record(3, "unknown.Service", b"12") +
           short(14) + long_(1) + utf("") + long_(0) + b"\xee\xee" +
           short(11) + long_(0) + utf("") + long_(0) +
           record(0, "", b"") + short(12) + long_(0) + utf("") + long_(4) + b"data")
    write("fuzz_object_input", "odd_records", b"\x00" + odd)
    write("fuzz_object_input", "caught_failures", b"\x00" + record(5, READER, program(
        b"\x04" + record(6, "unknown.Service", b"skip me"), b"\x04" + back_reference(9), b"\x05" +
        struct.pack(">d", 1.5))) + back_reference(3) + record(7, READER, b"\x07"))
    # L = 2^31 - 1, then a few bytes and the end of the data.
    write("fuzz_object_input", "hostile_length", b"\x00" + short(21) + long_(1) + utf(READER) + long_(0x7FFFFFFF) +
          b"\x01\x00\x00")
    write("fuzz_object_input", "hostile_length_unknown", b"\x00" + record(1, "unknown.Service")[:-4] +
          long_(0x7FFFFFFF) + b"abc")
    write("fuzz_object_input", "hostile_id", b"\x00" + short(21) + long_(0x7FFFFFFF) + utf(READER) + long_(6) +
          b"\x02\xff\xff\x7f\xff")
    # Round trips (flag bit 2): object count, name suffixes, then the fields
    # of each object (tag selector 0 long, 1 string, 2 reference, 3 double,
    # 4 short).
    def names(count):
        return bytes([count - 1]) + b"\x00" * count

    def ref(target):
        return bytes([2, target])

    def text(units):
        return bytes([1, len(units)]) + b"".join(struct.pack(">H", u) for u in units)

    value = bytes([0]) + struct.pack(">Q", 0x0102030405060708)
    double = bytes([3]) + struct.pack(">d", -2.5)
    # 0 -> 1 -> 2 -> 0 (a cycle), 0 -> 2 (shared), then 2 written again.
    write("fuzz_object_input", "round_trip_cycle", b"\x04" + names(3) + bytes([3]) + value + ref(1) + ref(2) +
          bytes([2]) + text([0x48, 0x0000, 0xD83D, 0xDE00]) + ref(2) + bytes([2]) + double + ref(0))
    write("fuzz_object_input", "round_trip_names", b"\x04" + bytes([1, 1, 0x00, 0xE9, 2, 0x20, 0xAC, 0xD8, 0x00]) +
          bytes([1]) + bytes([4]) + struct.pack(">Q", 0xFFFE) + bytes([0]))
    write("fuzz_object_input", "hostile_name", b"\x02" + short(12) + long_(1) + b"\xff\xff" + long_(0x7FFFFFFF) +
          b"ab")


if __name__ == "__main__":
    buffers_seeds()
    pipe_seeds()
    data_seeds()
    markable_seeds()
    object_seeds()
