#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [plain|asan|tsan|fuzz]   (default: plain)
# Build trees: build/, build-asan/, build-tsan/, build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
jobs=${KX_JOBS:-$(nproc)}
case "$flavour" in
  plain) dir=build; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)  dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=address -DKX_BUILD_BENCH=OFF) ;;
  tsan)  dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=thread -DKX_BUILD_BENCH=OFF) ;;
  fuzz)  dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                              -DKX_SANITIZE=address -DKX_BUILD_FUZZ=ON -DKX_BUILD_TESTS=OFF
                              -DKX_BUILD_BENCH=OFF -DKX_BUILD_EXAMPLES=OFF) ;;
  *) echo "usage: $0 [plain|asan|tsan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
