#!/usr/bin/env bash
# Builds the fuzz target and runs it inside the private test network for a
# fixed number of inputs over the seed corpus in fuzz/corpus/.
#   scripts/fuzz.sh [RUNS]        (default 500000)
# New inputs the fuzzer finds go to a scratch directory, not into the tree;
# inputs that make it fail are kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-${KX_FUZZ_RUNS:-500000}}
scripts/build.sh fuzz
work=$(mktemp -d /tmp/kx-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
artifacts=build-fuzz/artifacts   # inputs that crashed, kept for a look
mkdir -p "$artifacts"
echo "== fuzz (dispatcher, $runs inputs)"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/netns-run.sh --fresh build-fuzz/fuzz/fuzz_dispatch \
  -runs="$runs" -max_len=600 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" "$work" fuzz/corpus
