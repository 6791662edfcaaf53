#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the whole
# suite (each test binary in a private test network of its own) -- as built, then under
# AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer -- and runs the fuzz target for a fixed number of inputs.
#   scripts/test.sh            everything
#   scripts/test.sh quick      the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${KX_JOBS:-$(nproc)}
mode=${1:-all}

run_suite() {  # build-dir label
  echo "== tests ($2)"
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 900
}

scripts/build.sh plain
run_suite build plain
[ "$mode" = quick ] && exit 0

scripts/build.sh asan
run_suite build-asan "address+undefined"

scripts/build.sh tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_suite build-tsan thread

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi
