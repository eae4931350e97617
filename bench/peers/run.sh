#!/usr/bin/env bash
# Measures the peers: what a user would pick instead of these streams, on the
# machine at hand, in stm_bench's cases and units (see bench/peers/README.md).
#
#   bash bench/peers/run.sh                          # every peer
#   bash bench/peers/run.sh java-object boost-object # only these
#
# Installs what the chosen peers need when it is missing (a JDK; g++ and
# Boost.Serialization's development files) with apt-get, through sudo unless
# run as root; builds into build/peers; prints one line per figure,
#   peer=java-data case=readInt value=6.4 unit=ns/value compare=Data/readLong/stm/0
# where `compare` names the stm_bench case (or case:counter) it lines up with.
# PEERS_WARMUP and PEERS_SECONDS (seconds) and PEERS_REPS set each program's
# warm-up, the length of one timed repetition and how many are run (the
# figure is their median); PEERS_JAVA_OPTS goes to the JVM.
set -euo pipefail
cd "$(dirname "$0")/../.."
all=(java-data java-pipe java-object boost-object)
peers=("$@")
[ ${#peers[@]} -gt 0 ] || peers=("${all[@]}")
java=0
boost=0
for peer in "${peers[@]}"; do
  if [[ " ${all[*]} " != *" $peer "* ]]; then
    echo "unknown peer: $peer (known: ${all[*]})" >&2
    exit 2
  fi
  case $peer in
    java-*) java=1 ;;
    boost-*) boost=1 ;;
  esac
done

need=()
if [ $java -eq 1 ]; then
  command -v javac >/dev/null || need+=(default-jdk-headless)
fi
if [ $boost -eq 1 ]; then
  command -v g++ >/dev/null || need+=(g++)
  [ -f /usr/include/boost/archive/binary_oarchive.hpp ] || need+=(libboost-serialization-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >&2
fi

out=build/peers
mkdir -p "$out"
if [ $java -eq 1 ]; then
  rm -rf "$out/java"
  javac -d "$out/java" bench/peers/java/*.java
fi
if [ $boost -eq 1 ]; then
  g++ -std=c++20 -O3 -DNDEBUG -Wall -Wextra -o "$out/boost_object" bench/peers/boost/object_peer.cc \
    -lboost_serialization
fi

read -r -a java_opts <<<"${PEERS_JAVA_OPTS:-}"
for peer in "${peers[@]}"; do
  case $peer in
    java-data) java "${java_opts[@]}" -cp "$out/java" DataPeer ;;
    java-pipe) java "${java_opts[@]}" -cp "$out/java" PipePeer ;;
    java-object) java "${java_opts[@]}" -cp "$out/java" ObjectPeer ;;
    boost-object) "$out/boost_object" ;;
  esac
done
