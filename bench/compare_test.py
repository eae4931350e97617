#!/usr/bin/env python3
"""Tests of bench/compare.py on made-up figures: units turned into time per
unit, the best peer chosen, the ratio's direction, rows that did not run,
thread counts above the usable cpus, and the chart."""

import io
import json
import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from contextlib import redirect_stderr, redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402


def run(name, per_second, key="items_per_second", **extra):
    return dict({"name": name, "run_name": name, "run_type": "iteration", key: per_second}, **extra)


def median(name, per_second, key="items_per_second", **extra):
    return dict(run(name, per_second, key, **extra), run_type="aggregate", aggregate_name="median")


class OursTest(unittest.TestCase):
    def test_median_over_mean_and_bytes_per_byte(self):
        times, _ = compare.read_ours({"benchmarks": [
            dict(median("Data/readLong/stm/0", 1e8), aggregate_name="mean"),
            median("Data/readLong/stm/0", 5e7),  # the median: 20 ns a value
            run("Pipe/readBytes/stm/16/real_time", 2e9, key="bytes_per_second", items_per_second=1.0),
        ]})
        self.assertAlmostEqual(times["Data/readLong/stm/0"], 20.0)
        self.assertAlmostEqual(times["Pipe/readBytes/stm/16"], 0.5)  # bytes, not the items counter

    def test_repetitions_without_aggregates_give_their_median(self):
        times, _ = compare.read_ours({"benchmarks": [
            run("Objects/read/stm/1000", 1e6), run("Objects/read/stm/1000", 4e6), run("Objects/read/stm/1000", 2e6)]})
        self.assertAlmostEqual(times["Objects/read/stm/1000"], 500.0)

    def test_scaling_per_thread_by_thread_count(self):
        _, scaling = compare.read_ours({"benchmarks": [
            run("Scaling/readLong/real_time/threads:1", 1e6, threads=1, per_thread=1e6),
            run("Scaling/readLong/real_time/threads:8", 4e6, threads=8, per_thread=5e5),
        ]})
        self.assertEqual(scaling, {"Scaling/readLong": {1: 1e6, 8: 5e5}})


class BestPeerTest(unittest.TestCase):
    def lines(self, times, peer_lines, keys):
        rows = [r for r in compare.ROWS if r.key in keys]
        return {l.row.key: l for l in compare.measure(rows, times, compare.read_peers(peer_lines))}

    def test_fastest_figure_wins_and_ratio_is_ours_over_it(self):
        got = self.lines({"Data/readLong/stm/0": 20.0}, [
            "peer=java-data case=readInt value=4 unit=ns/value compare=Data/readLong/stm/0",
            "peer=java-data case=readInt/kept value=16 unit=ns/value compare=Data/readLong/stm/0",
        ], {"Data/readLong/stm/0"})["Data/readLong/stm/0"]
        self.assertEqual(got.peer, "Java DataInputStream.readInt, streams per batch")
        self.assertAlmostEqual(got.ratio, 5.0)

    def test_throughput_turned_into_time_and_pipe2_stands_beside(self):
        key = "Pipe/readBytes/stm/16"
        peer = ["peer=java-pipe case=readBytes/16/buffer1MiB value=0.25 unit=GB/s compare=" + key,
                "peer=java-object case=bytes/1000 value=65 unit=B/object compare=" + key]  # no time: left out
        got = self.lines({key: 2.0, "Pipe/readBytes/pipe2/16": 10.0}, peer, {key})[key]
        self.assertEqual((got.peer, got.peer_nanos), ("Java PipedInputStream, 1 MiB buffer", 4.0))
        self.assertAlmostEqual(got.ratio, 0.5)
        faster_kernel = self.lines({key: 2.0, "Pipe/readBytes/pipe2_1MiB/16": 1.0}, peer, {key})[key]
        self.assertEqual((faster_kernel.peer, faster_kernel.ratio), ("pipe(2), 1 MiB", 2.0))

    def test_a_row_without_peer_has_no_ratio(self):
        got = self.lines({"Objects/write/stm/1000": 300.0}, [], {"Objects/write/stm/1000"})["Objects/write/stm/1000"]
        self.assertIsNone(got.ratio)
        self.assertIn("| object graph write, 1,000 nodes | object | 300 | – | no peer figure | – |",
                      compare.table([got]))


class EfficiencyTest(unittest.TestCase):
    def test_thread_counts_above_the_cpus_are_marked(self):
        out = "\n".join(compare.efficiency_table({"Scaling/readGraph": {1: 1e6, 2: 9e5, 8: 2e5}}, cpus=4))
        self.assertIn("| Scaling/readGraph | 1 M/s | 0.90 | 0.20* |", out)
        self.assertIn("than the 4 cpus", out)
        self.assertNotIn("*", "\n".join(compare.efficiency_table({"Scaling/readGraph": {1: 1e6, 2: 9e5}}, cpus=4)))


class MainTest(unittest.TestCase):
    def main(self, benchmarks, peers, *flags):
        with tempfile.TemporaryDirectory() as folder:
            ours = os.path.join(folder, "ours.json")
            with open(ours, "w") as f:
                json.dump({"context": {"date": "2027-01-03T15:00:00+00:00"}, "benchmarks": benchmarks}, f)
            peer_file = os.path.join(folder, "peers.txt")
            with open(peer_file, "w") as f:
                f.write("\n".join(peers) + "\n")
            printed, errors = io.StringIO(), io.StringIO()
            with redirect_stdout(printed), redirect_stderr(errors):
                status = compare.main(["--ours", ours, "--peers", peer_file, "--out", folder] + list(flags))
            with open(os.path.join(folder, "compare.svg")) as f:
                chart = ElementTree.fromstring(f.read())
        return status, printed.getvalue(), errors.getvalue(), chart

    smoke_runs = [run("Objects/write/stm/1000", 4e6), run("Data/readLong/stm/0", 1e8),
                  run("Data/writeUTF/stm/8", 2.5e7), run("Pipe/readBytes/stm/16/real_time", 1e9, key="bytes_per_second")]

    def test_smoke_rows_all_run(self):
        status, printed, _, chart = self.main(self.smoke_runs, [
            "peer=java-data case=readInt value=5 unit=ns/value compare=Data/readLong/stm/0",
            "peer=java-data case=writeUTF/8 value=80 unit=ns/value compare=Data/writeUTF/stm/8"], "--smoke")
        self.assertEqual(status, 0)
        self.assertIn("| readLong, pipe → data stream | value | 10.0 | 5.00 | Java DataInputStream.readInt, "
                      "streams per batch | 2.00 |", printed)
        # One bar per row with a ratio: readLong (2.00, slower) right of the
        # line at 1, writeUTF (0.50, faster) left of it.
        ns = "{http://www.w3.org/2000/svg}"
        bars = [r for r in chart.iter(ns + "rect") if r.get("fill") != "white"]
        self.assertEqual(len(bars), 2)
        centre = float(next(chart.iter(ns + "line")).get("x1"))
        slower, faster = bars
        self.assertAlmostEqual(float(slower.get("x")), centre)
        self.assertAlmostEqual(float(faster.get("x")) + float(faster.get("width")), centre)

    def test_a_case_that_did_not_run_fails_and_is_named(self):
        status, printed, errors, _ = self.main(self.smoke_runs[1:], [], "--smoke")
        self.assertEqual(status, 1)
        self.assertIn("| object graph write, 1,000 nodes | object | not run |", printed)
        self.assertIn("Objects/write/stm/1000", errors)


if __name__ == "__main__":
    unittest.main()
