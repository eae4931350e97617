#!/usr/bin/env python3
"""Fails when a folder of the library includes from a folder it may not reach.

The allowed includes of each folder are in scripts/layers.txt; every quoted
include of a tracked .h or .cc file in a listed folder is checked against it.
"""
import os
import re
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
allowed = {}
for line in open(os.path.join(root, "scripts", "layers.txt")):
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    folder, _, below = line.partition(":")
    allowed[folder.strip()] = set(below.split()) | {folder.strip()}

files = subprocess.run(["git", "ls-files", "*.h", "*.cc"], cwd=root, check=True,
                       capture_output=True, text=True).stdout.split()
include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
wrong = []
for path in files:
    folder = path.split("/", 1)[0]
    if folder not in allowed or "/" not in path:
        continue
    with open(os.path.join(root, path), encoding="utf-8") as source:
        for number, text in enumerate(source, 1):
            match = include.match(text)
            if match and match.group(1) in allowed and match.group(1) not in allowed[folder]:
                wrong.append(f"{path}:{number}: {folder}/ includes {match.group(1)}/, "
                             "which does not stand below it in scripts/layers.txt")
for line in wrong:
    print(line)
sys.exit(1 if wrong else 0)
