#!/usr/bin/env bash
# Builds the fuzz targets and runs each inside the private test network for
# a fixed number of inputs: the dispatcher over the seed corpus in
# fuzz/corpus/, the camera image, file transfer and float conversion
# targets from their own seeds in fuzz/corpus-NAME/ (when present).
#   scripts/fuzz.sh [RUNS]        (dispatcher inputs; default 500000)
# The other targets run a fixed share of that (KX_FUZZ_RUNS_EACH, default
# 200000 inputs each), so that the whole stage stays within a few minutes.
# New inputs the fuzzers find go to scratch directories, not into the tree;
# inputs that make one fail are kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-${KX_FUZZ_RUNS:-500000}}
each=${KX_FUZZ_RUNS_EACH:-200000}
scripts/build.sh fuzz
work=$(mktemp -d /tmp/kx-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
artifacts=$PWD/build-fuzz/artifacts   # inputs that crashed, kept for a look
mkdir -p "$artifacts"

run_target() {  # NAME RUNS MAX_LEN [SEED_DIR]
  local name=$1 n=$2 max_len=$3 seeds=${4:-}
  mkdir -p "$work/$name"
  echo "== fuzz ($name, $n inputs)"
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    scripts/netns-run.sh --fresh "build-fuzz/fuzz/fuzz_$name" \
    -runs="$n" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$name-" "$work/$name" ${seeds:+"$seeds"}
}

run_target dispatch "$runs" 600 "$PWD/fuzz/corpus"
for name in image filexfer float; do
  seeds=$PWD/fuzz/corpus-$name
  [ -d "$seeds" ] || seeds=
  run_target "$name" "$each" 4096 "$seeds"
done
