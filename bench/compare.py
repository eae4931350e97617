#!/usr/bin/env python3
"""Ours beside the peers: one table and one chart from one sitting.

bench/compare.sh runs stm_bench (its JSON output) and bench/peers/run.sh (its
lines `peer=... case=... value=... unit=... compare=...`), then this script,
which reads both and writes the table (to stdout and OUT/compare.md) and a bar
chart of the same ratios (OUT/compare.svg):

    python3 bench/compare.py --ours ours.json --peers peers.txt --out DIR [--smoke]

Every figure is a time per unit of work (per object, value or byte; a peer's
throughput in GB/s is turned into nanoseconds per byte), and every ratio is
ours over the best peer's: below 1 ours is faster. The best peer of a row is
the fastest of the figures that stand beside that case: the peer programs'
(their `compare` names the case) and, for the pipe, the kernel's pipe(2) that
stm_bench measures with the same threads and chunks.

A row whose case did not run is shown as such and makes the exit status 1, so
that a renamed benchmark is noticed; a row without a peer figure (the peers
were not run, or one is missing) says so and is no failure.
"""

import argparse
import datetime
import json
import math
import os
import re
import sys
from xml.sax.saxutils import escape


class Row:
    """One line of the table: our stm_bench case and what stands beside it."""

    def __init__(self, key, label, unit, smoke=False, baselines=()):
        self.key = key  # stm_bench's name without its run suffixes
        self.label = label
        self.unit = unit  # what the time is per: object, value, byte
        self.smoke = smoke  # one of the few cases of a smoke check
        self.baselines = baselines  # (stm_bench name, label) measured beside ours


def _objects(kind, what):
    rows = []
    for count, text in ((1000, "1,000"), (100000, "100,000"), (1000000, "1,000,000")):
        key = "Objects/%s/stm/%d" % (kind, count)
        rows.append(Row(key, "object graph %s, %s nodes" % (what, text), "object", smoke=(kind, count) == ("write", 1000)))
    return rows


def _pipe(mode):
    rows = []
    for chunk, text in ((16, "16 B"), (4096, "4 KiB"), (65536, "64 KiB")):
        key = "Pipe/%s/stm/%d" % (mode, chunk)
        baselines = (
            ("Pipe/%s/pipe2/%d" % (mode, chunk), "pipe(2)"),
            ("Pipe/%s/pipe2_1MiB/%d" % (mode, chunk), "pipe(2), 1 MiB"),
        )
        rows.append(
            Row(key, "pipe, %s chunks, %s, two threads" % (text, mode), "byte",
                smoke=(mode, chunk) == ("readBytes", 16), baselines=baselines))
    return rows


ROWS = (_objects("write", "write") + _objects("read", "read") + [
    Row("Data/writeLong/stm/0", "writeLong, data stream → pipe", "value"),
    Row("Data/readLong/stm/0", "readLong, pipe → data stream", "value", smoke=True),
    Row("Data/writeDouble/stm/0", "writeDouble, data stream → pipe", "value"),
    Row("Data/readDouble/stm/0", "readDouble, pipe → data stream", "value"),
    Row("Data/writeUTF/stm/8", "writeUTF, 8 ASCII", "value", smoke=True),
    Row("Data/writeUTF/stm/1000", "writeUTF, 1000 mixed", "value"),
    Row("Data/readUTF/stm/8", "readUTF, 8 ASCII", "value"),
    Row("Data/readUTF/stm/1000", "readUTF, 1000 mixed", "value"),
] + _pipe("readBytes") + _pipe("readSomeBytes"))

# Smoke checks run these scaling cases only, at 1 and 2 threads.
SMOKE_SCALING = ("Scaling/createChain",)

_SUFFIX = re.compile(r"/(real_time|manual_time|process_time|min_time:[^/]*|iterations:\d+|repeats:\d+|threads:\d+)")


def case_name(run_name):
    """stm_bench's name of a run without the suffixes Google Benchmark adds."""
    return _SUFFIX.sub("", run_name)


def nanos_per_unit(run):
    """Time per unit of work of one run: per byte when it counts bytes."""
    if run.get("bytes_per_second"):
        return 1e9 / run["bytes_per_second"]
    if run.get("items_per_second"):
        return 1e9 / run["items_per_second"]
    return None


def _median_runs(runs):
    """The runs of one case, repetitions and aggregates: its median, or the
    median of its repetitions when no median was reported."""
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") == "median":
            return run
    plain = [r for r in runs if r.get("run_type", "iteration") == "iteration" and not r.get("error_occurred")]
    if not plain:
        return None
    plain.sort(key=lambda r: nanos_per_unit(r) or 0)
    return plain[(len(plain) - 1) // 2]


def read_ours(document):
    """stm_bench's JSON: {case: ns per unit} for runs on one thread, and
    {case: {threads: per-thread items per second}} for the scaling cases."""
    grouped = {}
    for run in document.get("benchmarks", []):
        if run.get("error_occurred"):
            continue
        name = case_name(run.get("run_name", run["name"]))
        grouped.setdefault((name, int(run.get("threads", 1))), []).append(run)
    times, scaling = {}, {}
    for (name, threads), runs in grouped.items():
        run = _median_runs(runs)
        if run is None:
            continue
        if name.startswith("Scaling"):
            per_thread = run.get("per_thread") or (run.get("items_per_second", 0) / threads)
            scaling.setdefault(name, {})[threads] = per_thread
        elif threads == 1 and nanos_per_unit(run) is not None:
            times[name] = nanos_per_unit(run)
    return times, scaling


def peer_label(peer, case):
    """What a peer figure is, in a few words."""
    operation = case.split("/")[0]
    if peer == "java-data":
        stream = "DataOutputStream" if operation.startswith("write") else "DataInputStream"
        kept = "kept streams" if case.endswith("/kept") else "streams per batch"
        return "Java %s.%s, %s" % (stream, operation, kept)
    if peer == "java-pipe":
        return "Java PipedInputStream, %s buffer" % ("1 MiB" if case.endswith("1MiB") else "1 KiB")
    if peer == "java-object":
        return "Java Object%sStream" % ("Output" if operation == "write" else "Input")
    if peer == "boost-object":
        return "Boost.Serialization binary archive"
    return "%s %s" % (peer, case)


def read_peers(lines):
    """The peers' lines: {stm_bench case: [(label, ns per unit)]}. Figures
    that are no time (bytes per object, growth factors) are left out."""
    found = {}
    for line in lines:
        fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
        if not {"peer", "case", "value", "unit", "compare"} <= fields.keys():
            continue
        value = float(fields["value"])
        if fields["unit"] in ("ns/value", "ns/object"):
            nanos = value
        elif fields["unit"] == "GB/s" and value > 0:
            nanos = 1.0 / value  # 10^9 bytes per second is 1 ns per byte
        else:
            continue
        found.setdefault(fields["compare"], []).append((peer_label(fields["peer"], fields["case"]), nanos))
    return found


class Line:
    """A row as measured: ours, the best peer and the ratio of the two."""

    def __init__(self, row, ours, peer, peer_nanos):
        self.row = row
        self.ours = ours
        self.peer = peer
        self.peer_nanos = peer_nanos
        self.ratio = ours / peer_nanos if ours is not None and peer_nanos else None


def measure(rows, times, peers):
    lines = []
    for row in rows:
        candidates = list(peers.get(row.key, []))
        candidates += [(label, times[name]) for name, label in row.baselines if name in times]
        best = min(candidates, key=lambda c: c[1]) if candidates else (None, None)
        lines.append(Line(row, times.get(row.key), best[0], best[1]))
    return lines


def figure(nanos):
    """Three significant digits, no exponent."""
    if nanos is None:
        return "–"
    digits = max(0, 2 - int(math.floor(math.log10(abs(nanos))))) if nanos else 0
    return "%.*f" % (digits, nanos)


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def efficiency_table(scaling, cpus):
    """Per-thread throughput at T threads over that at one thread, each case,
    with a mark where T exceeds the usable cpus."""
    out = []
    counts = sorted({t for by in scaling.values() for t in by if t > 1})
    if not counts:
        return out
    out.append("| scaling case (one shared host) | per thread at T = 1 | " +
               " | ".join("T = %d" % t for t in counts) + " |")
    out.append("|---|---:|" + "---:|" * len(counts))
    crowded = False
    for name in sorted(scaling):
        by = scaling[name]
        if 1 not in by or by[1] <= 0:
            continue
        cells = []
        for t in counts:
            if t not in by:
                cells.append("–")
                continue
            mark = "*" if t > cpus else ""
            crowded = crowded or bool(mark)
            cells.append("%.2f%s" % (by[t] / by[1], mark))
        out.append("| %s | %s/s | %s |" % (name, _rate(by[1]), " | ".join(cells)))
    out.append("")
    out.append("Efficiency: per-thread throughput at T threads over that at one thread (1 is perfect scaling).")
    if crowded:
        out.append("\\* More threads than the %d cpus this sitting could use: the threads take turns on the cpus, "
                   "so these figures show the sharing of cpus, not how the case scales." % cpus)
    return out


def _rate(per_second):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if per_second >= scale:
            return "%.3g %s" % (per_second / scale, prefix)
    return "%.3g " % per_second


def table(lines):
    out = ["| case | time per | ours, ns | best peer, ns | best peer | ours / best peer |",
           "|---|---|---:|---:|---|---:|"]
    for line in lines:
        ours = figure(line.ours) if line.ours is not None else "not run"
        ratio = "%.2f" % line.ratio if line.ratio is not None else "–"
        peer = line.peer if line.peer else "no peer figure"
        out.append("| %s | %s | %s | %s | %s | %s |" %
                   (line.row.label, line.row.unit, ours, figure(line.peer_nanos), peer, ratio))
    return out


def svg(lines, title):
    """A horizontal bar per row: the ratio on a log scale around 1, to the
    left where ours is faster, to the right where it is slower."""
    rows = [l for l in lines if l.ratio is not None]
    # About 7 pixels a character at 12 pixels high, for the columns of text.
    label_w = 16 + 7 * max([len(l.row.label) for l in rows] + [20])
    chart_w, row_h, top = 400, 22, 56
    width = max(label_w + chart_w + 20 + 7 * max([len("%.2f  vs %s" % (l.ratio, l.peer)) for l in rows] + [0]), 640)
    height = top + row_h * max(1, len(rows)) + 56
    span = max([2.0] + [math.ceil(abs(math.log2(l.ratio))) for l in rows])
    span = min(span, 10.0)
    centre = label_w + chart_w / 2

    def x(ratio):
        r = max(-span, min(span, math.log2(ratio)))
        return centre + r / span * (chart_w / 2)

    parts = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
        'font-family="sans-serif" font-size="12">' % (width, height, width, height),
        '<rect width="100%" height="100%" fill="white"/>',
        '<text x="10" y="20" font-size="14" font-weight="bold">%s</text>' % escape(title),
        '<text x="10" y="38" fill="#444">ours ÷ best peer, time per unit of work (log scale): '
        'left of 1 ours is faster, right of 1 ours is slower</text>',
    ]
    for i, line in enumerate(rows):
        y = top + i * row_h
        bar_x, bar_end = sorted((centre, x(line.ratio)))
        colour = "#2e7d32" if line.ratio < 1 else "#c62828"
        parts.append('<text x="%d" y="%d" text-anchor="end">%s</text>' %
                     (label_w - 8, y + 15, escape(line.row.label)))
        parts.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>' %
                     (bar_x, y + 4, max(bar_end - bar_x, 1.0), row_h - 8, colour))
        parts.append('<text x="%d" y="%d">%.2f  vs %s</text>' %
                     (label_w + chart_w + 10, y + 15, line.ratio, escape(line.peer)))
    axis_y = top + row_h * len(rows) + 6
    parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="black"/>' % (centre, top, centre, axis_y))
    parts.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#888"/>' %
                 (label_w, axis_y, label_w + chart_w, axis_y))
    step = 1 if span <= 4 else 2
    for power in range(-int(span), int(span) + 1, step):
        tick = centre + power / span * (chart_w / 2)
        text = "1" if power == 0 else ("%d×" % 2**power if power > 0 else "1/%d×" % 2**-power)
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#888"/>' % (tick, axis_y, tick, axis_y + 4))
        parts.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#444">%s</text>' % (tick, axis_y + 18, text))
    missing = len(lines) - len(rows)
    if missing:
        parts.append('<text x="10" y="%d" fill="#444">Rows without a ratio (not run, or no peer figure), '
                     'in the table only: %d</text>' % (axis_y + 38, missing))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ours", required=True, help="stm_bench's JSON output")
    parser.add_argument("--peers", help="the lines bench/peers/run.sh printed")
    parser.add_argument("--peers-note", default="", help="said under the table, e.g. which peers were left out")
    parser.add_argument("--sitting", default="", help="said above the table: how and where this ran")
    parser.add_argument("--out", required=True, help="folder for compare.md and compare.svg")
    parser.add_argument("--smoke", action="store_true", help="expect only the few cases of a smoke check")
    parser.add_argument("--ended", help="when the sitting ended (default: now)")
    parser.add_argument("--end-load", type=float, help="the load average when it ended (default: now)")
    parser.add_argument("--cpus", type=int, help="the cpus the sitting could use (default: this process's)")
    args = parser.parse_args(argv)

    with open(args.ours) as f:
        document = json.load(f)
    times, scaling = read_ours(document)
    peers = {}
    if args.peers and os.path.exists(args.peers):
        with open(args.peers) as f:
            peers = read_peers(f)
    rows = [r for r in ROWS if r.smoke] if args.smoke else ROWS
    lines = measure(rows, times, peers)
    cpus = args.cpus or usable_cpus()

    context = document.get("context", {})
    started = context.get("date", "?")
    ended = args.ended or datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    end_load = args.end_load if args.end_load is not None else os.getloadavg()[0]
    load = context.get("load_avg") or []
    heading = ["Ours beside the best peer, one sitting from %s to %s%s." %
               (started, ended, " (smoke check: a few cases, too short to mean anything)" if args.smoke else "")]
    if args.sitting:
        heading.append(args.sitting)
    heading.append("%d of the machine's %d cpus usable; load average %s at the start, %.2f at the end." %
                   (cpus, os.cpu_count() or 0, "%.2f" % load[0] if load else "?", end_load))
    heading.append("Every figure is time per unit of work (a throughput turned into ns per byte); "
                   "the ratio is ours ÷ the best peer's: below 1 ours is faster.")
    body = heading + [""] + table(lines)
    if args.peers_note:
        body += ["", args.peers_note]
    chosen = {k: v for k, v in scaling.items() if not args.smoke or k in SMOKE_SCALING}
    efficiency = efficiency_table(chosen, cpus)
    if efficiency:
        body += [""] + efficiency
    text = "\n".join(body) + "\n"

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "compare.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "compare.svg"), "w") as f:
        f.write(svg(lines, "stm beside the best peer, %s, %d cpus" % (started[:10], cpus)))
    sys.stdout.write(text)
    print("\n(written to %s and %s)" % (os.path.join(args.out, "compare.md"), os.path.join(args.out, "compare.svg")))

    not_run = [l.row.key for l in lines if l.ours is None]
    if not_run:
        print("these cases did not run or are no longer in stm_bench: %s" % ", ".join(not_run), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
