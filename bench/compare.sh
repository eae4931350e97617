#!/usr/bin/env bash
# Ours beside the peers, in one sitting, in one table: builds stm_bench (the
# bench preset: Release, in build/bench), runs the cases that have a peer and
# the scaling cases, runs the peers (bench/peers/run.sh: Java's streams and
# Boost.Serialization, installing a JDK and Boost with apt-get when missing),
# and prints one table: each case, our time per unit, the best peer's, which
# peer, and ours ÷ the best peer's (below 1 ours is faster). The table goes to
# OUT/compare.md and a bar chart of the ratios to OUT/compare.svg; the raw
# figures stay beside them (ours.json, peers.txt, and the logs).
#
#   bash bench/compare.sh                # the whole sitting, about 5 minutes
#   bash bench/compare.sh --cpus 0-3     # the whole sitting pinned to cpus 0-3
#   bash bench/compare.sh --smoke        # a few cases, very short: checks that
#                                        # the command works, measures nothing
#
# Options:
#   --out DIR           where the table, the chart and the raw figures go
#                       (default build/compare)
#   --cpus LIST         run everything under `taskset -c LIST`; on a shared
#                       machine pin, and say so beside the figures
#   --preset NAME       the CMake preset whose stm_bench runs (default bench;
#                       figures from another build type are not comparable)
#   --no-peers          ours only
#   --peers-if-present  only the peers whose JDK or Boost is already installed;
#                       nothing is installed (the smoke check does this)
# COMPARE_REPS sets the repetitions of each of our cases (default 3; the table
# takes the median); the peers take PEERS_* (bench/peers/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/compare
preset=bench
peers=all
smoke=0
cpus=""
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --no-peers) peers=none; shift ;;
    --peers-if-present) peers=present; shift ;;
    --smoke) smoke=1; [ "$peers" = none ] || peers=present; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -n "$cpus" ]; then
  # The whole sitting, builds and peers included, on those cpus alone.
  args=(--out "$out" --preset "$preset")
  [ $smoke = 0 ] || args+=(--smoke)
  [ "$peers" = all ] || args+=("--$([ "$peers" = none ] && echo no-peers || echo peers-if-present)")
  COMPARE_PINNED=$cpus exec taskset -c "$cpus" bash "$0" "${args[@]}"
fi
mkdir -p "$out"
say() { echo "=== compare: $*" >&2; }

say "building stm_bench (preset $preset)"
cmake --preset "$preset" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }
cmake --build --preset "$preset" --target stm_bench -j "${JOBS:-$(nproc)}" >>"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; exit 1; }
bench=build/$preset/bench/stm_bench  # every preset builds in build/<preset>
[ -x "$bench" ] || { echo "compare.sh: $bench was not built (is STM_BUILD_BENCH off in preset $preset?)" >&2; exit 1; }

# Our cases: those with a peer, the pipe(2) baselines beside the pipe, and
# the scaling cases on one shared host.
if [ $smoke = 1 ]; then
  filter='^(Objects/write/stm/1000$|Data/readLong/stm/|Data/writeUTF/stm/8$|Pipe/readBytes/(stm|pipe2)/16/|Scaling/createChain/real_time/threads:[12]$)'
  timing=(--benchmark_min_time=0.002)
else
  filter='^(Objects/(write|read)/stm/|Data/(write|read)(Long|Double|UTF)/stm/|Pipe/(readBytes|readSomeBytes)/(stm|pipe2|pipe2_1MiB)/(16|4096|65536)/|Scaling/)'
  timing=(--benchmark_repetitions="${COMPARE_REPS:-3}" --benchmark_report_aggregates_only=true)
fi
say "stm_bench: $([ $smoke = 1 ] && echo "a few cases, very short" || echo "every case with a peer, ${COMPARE_REPS:-3} repetitions each (2–3 minutes)")"
"$bench" --benchmark_filter="$filter" "${timing[@]}" --benchmark_out="$out/ours.json" --benchmark_out_format=json \
  >"$out/stm_bench.log" 2>&1 || { tail -n 40 "$out/stm_bench.log" >&2; exit 1; }

# The peers, right after ours.
note=""
status=0
chosen=()
if [ "$peers" = all ]; then
  chosen=(java-data java-pipe java-object boost-object)
elif [ "$peers" = present ]; then
  # A smoke check runs the quick peer alone, and only when its JDK is there.
  if command -v javac >/dev/null; then chosen=(java-data); fi
  if [ $smoke = 0 ] && command -v javac >/dev/null; then chosen+=(java-pipe java-object); fi
  if [ $smoke = 0 ] && [ -f /usr/include/boost/archive/binary_oarchive.hpp ]; then chosen+=(boost-object); fi
fi
: >"$out/peers.txt"
if [ ${#chosen[@]} -gt 0 ]; then
  say "peers: ${chosen[*]}"
  if [ $smoke = 1 ]; then export PEERS_WARMUP=0.02 PEERS_SECONDS=0.005 PEERS_REPS=1; fi
  if ! bash bench/peers/run.sh "${chosen[@]}" >"$out/peers.txt" 2>"$out/peers.log"; then
    tail -n 20 "$out/peers.log" >&2
    note="The peers failed part-way (see $out/peers.log); rows without a peer figure lack theirs."
    status=1
  fi
fi
[ ${#chosen[@]} -eq 4 ] || note="${note:+$note }Peers run: ${chosen[*]:-none} (of java-data, java-pipe, java-object, boost-object)."

if [ -n "${COMPARE_PINNED:-}" ]; then
  pinned="pinned with taskset -c $COMPARE_PINNED"
elif [ "$(nproc)" -lt "$(nproc --all)" ]; then
  pinned="limited to $(nproc) cpus from outside (an affinity or a cgroup)"
else
  pinned="not pinned"
fi
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
sitting="Machine: ${cpu:-unknown cpu}, $pinned; stm_bench of preset $preset$([ $smoke = 1 ] ||
  echo ", medians of ${COMPARE_REPS:-3}")$([ ${#chosen[@]} -eq 0 ] || echo ", then the peers")."
python3 bench/compare.py --ours "$out/ours.json" --peers "$out/peers.txt" --out "$out" \
  --sitting "$sitting" --peers-note "$note" --ended "$(date +%Y-%m-%dT%H:%M:%S%:z)" \
  --end-load "$(cut -d ' ' -f 1 /proc/loadavg)" --cpus "$(nproc)" $([ $smoke = 1 ] && echo --smoke) || status=1
exit $status
