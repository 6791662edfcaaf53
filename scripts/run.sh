#!/usr/bin/env bash
# The main job: builds what the example experiment needs (the library, the
# simulated tracker, the experiment program, the display's font and sounds),
# starts the simulated tracker on a loopback address with an automatic
# operator, and runs a whole experiment against it: calibration and
# validation, three trials with drift corrections, one trial broken off by
# the operator, the data file copied home, CSV files, pictures and a
# summary, and a BIDS dataset of the trials.  The results land in
# build/demo/ (the dataset in build/demo/bids/).
#   scripts/run.sh
# Everything runs inside a private test network when one can be made, so
# nothing can reach a real network; the simulated tracker never broadcasts.
# With a display (DISPLAY set) the experiment opens a window; without one
# it draws off-screen.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/demo

if [ "${1:-}" != "--inside" ]; then
  KX_DEPS_NO_NPM=1 scripts/deps.sh
  mkdir -p build
  blog=build/run-build.log
  if ! cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$blog" 2>&1; then
    cat "$blog" >&2
    exit 1
  fi
  # One progress line (updated in place on a terminal); the build's own
  # output only when it fails.
  tty=0
  [ -t 1 ] && tty=1
  set +e
  cmake --build build -j "${KX_JOBS:-$(nproc)}" --target kestrix-trackersim experiment 2>&1 |
    tee -a "$blog" | {
      steps=
      while IFS= read -r line; do
        case "$line" in
          \[*/*\]*)
            steps=${line%%]*}
            steps=${steps#[}
            [ $tty = 1 ] && printf '\rbuilding: %s' "$steps"
            ;;
        esac
      done
      [ $tty = 1 ] && printf '\r\033[K'
      if [ -n "$steps" ]; then
        echo "built the library, the simulated tracker and the experiment (${steps#*/} steps)"
      else
        echo "the library, the simulated tracker and the experiment are up to date"
      fi
    }
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" != 0 ]; then
    echo "the build failed:" >&2
    cat "$blog" >&2
    exit 1
  fi
  # A private network namespace has its own host name: a window on this
  # machine's X display then needs a cookie that fits any host name.
  if [ -n "${DISPLAY:-}" ] && command -v xauth >/dev/null 2>&1; then
    cookie=$(mktemp /tmp/kx-xauth.XXXXXX)
    xauth nlist "$DISPLAY" 2>/dev/null | sed -e 's/^..../ffff/' | xauth -f "$cookie" nmerge - 2>/dev/null || true
    export XAUTHORITY="$cookie"
    trap 'rm -f "$cookie"' EXIT
    scripts/netns-run.sh "$0" --inside
    exit
  fi
  exec scripts/netns-run.sh "$0" --inside
fi

# ---- inside the private network ----
rm -rf "$out"
mkdir -p "$out/tracker"
log=$out/trackersim.log
sim=
trap '[ -n "$sim" ] && { kill -INT $sim 2>/dev/null; wait $sim 2>/dev/null; } || true' EXIT

# The simulated tracker listens on 127.0.0.2: the library ignores datagrams
# that come from this machine's own address, which may be 127.0.0.1.  Its
# operator calibrates and validates by itself and breaks the second trial
# off 1.5 s into it: shows the camera image, goes back to the menu and
# chooses item 3 (go on with the next trial).
build/sim/kestrix-trackersim --listen 127.0.0.2:589 --data-dir "$out/tracker" \
  --operator auto --break-off 2:1500:camera,menu,3 >"$log" 2>&1 &
sim=$!
for _ in $(seq 100); do
  grep -q listening "$log" 2>/dev/null && break
  kill -0 $sim 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.05
done

rc=0
build/examples/experiment/experiment --out "$out" --bids bids 127.0.0.2 || rc=$?
kill -INT $sim 2>/dev/null || true
wait $sim 2>/dev/null || true
sim=
echo
echo "the simulated tracker's log: $log"
exit $rc
