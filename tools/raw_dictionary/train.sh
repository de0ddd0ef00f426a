#!/usr/bin/env bash
# Trains the raw frame chunks' dictionary and writes the blob the build embeds:
# cpp/decoder/sbs1tcp/src/raw_format/raw_dictionary.zst.
#
# usage: tools/raw_dictionary/train.sh [TRAINER]
# TRAINER defaults to kivofeed-train-dictionary of the release build, built first.
#
# The streams come from tools/traffic/trafficgen.py with the options in training_traffic.txt;
# the writers of the tree turn them into chunks, whose plain payloads are the samples.
# Chunks carry no dictionary id: a new dictionary makes chunks written with the old one
# unreadable, so change it only with every producer and consumer of chunks.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
traffic="$root/tools/traffic"

trainer=${1:-}
if [ -z "$trainer" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=ON >/dev/null
  cmake --build "$root/build/release" -j 4 --target kivofeed-train-dictionary
  trainer="$root/build/release/tools/raw_dictionary/kivofeed-train-dictionary"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

streams=()
n=0
while IFS= read -r line; do
  options=${line%%#*}
  [ -z "${options// /}" ] && continue
  n=$((n + 1))
  # shellcheck disable=SC2086  # the options are words
  python3 "$traffic/trafficgen.py" "$work/$n.beast" "$work/$n.json" $options
  python3 "$traffic/beast2lines.py" "$work/$n.beast" >"$work/$n.lines"
  streams+=("$work/$n.lines")
done <"$here/training_traffic.txt"

"$trainer" "$root/cpp/decoder/sbs1tcp/src/raw_format/raw_dictionary.zst" "${streams[@]}"
