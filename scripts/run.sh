#!/usr/bin/env bash
# The main job: builds the library, starts the simulated tracker on a
# loopback address and runs the example experiment against it, then shows
# what the simulated tracker received.
#   scripts/run.sh
# Everything runs inside a private test network when one can be made, so
# nothing can reach a real network; the simulated tracker never broadcasts.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
  scripts/deps.sh
  scripts/build.sh plain
  exec scripts/netns-run.sh "$0" --inside
fi

log=$(mktemp /tmp/kx-trackersim.XXXXXX.log)
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true; rm -f "$log"' EXIT

# The simulated tracker listens on 127.0.0.2: the library ignores datagrams
# that come from this machine's own address, which may be 127.0.0.1.
# Its data files live in out/tracker; the experiment runs in out/ and copies
# the session's data file into out/results.
mkdir -p out/tracker
# The default display reads its font and calibration sounds from the
# working directory.
cp build/share/kestrix/* out/
build/sim/kestrix-trackersim --listen 127.0.0.2:589 --data-dir out/tracker >"$log" 2>&1 &
sim=$!
sleep 0.3

echo "== example experiment"
(cd out && ../build/examples/simple_experiment 127.0.0.2)

kill -INT $sim
wait $sim 2>/dev/null || true
echo
echo "== what the simulated tracker received"
cat "$log"
echo
echo "== the data file, as received by the experiment (first lines)"
head -n 12 out/results/session.dat
