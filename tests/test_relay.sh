#!/usr/bin/env bash
# The relay on a network of test hosts: two simulated trackers, each with a
# display PC running the example experiment, a relay host for each, and a
# recorder host that subscribes to both relays.  Relay A is stopped and
# started again in the middle of a trial; a second subscriber of relay B
# stalls for 2 s behind small buffers and high-water marks.  Checks (tests/test_relay_check.py): every sample the
# trackers sent reached the recorder once and in order, or a lost-data
# record stands where it is missing; the stalled subscriber got lost-data
# records while the recorder did not fall behind; the experiments ran as if
# no relay were there; the BIDS validator finds no error in the recorder's
# dataset.
#   test_relay.sh BUILD_DIR SOURCE_DIR     (inside scripts/netns-run.sh)
set -euo pipefail
build=$1
src=$2
[ "${KX_TESTNET:-0}" = 1 ] || { echo "no private test network: skipped"; exit 0; }
/usr/bin/python3 -c 'import zmq, numpy' 2>/dev/null || { echo "python3-zmq or numpy missing: skipped"; exit 0; }

kx=$build/tools/kestrix
out=$(mktemp -d /tmp/kx-relay-test.XXXXXX)
pids=()
hosts=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for h in "${hosts[@]}"; do
    ip netns del "$h" 2>/dev/null || true
    rm -rf "/etc/netns/$h"
  done
  [ "${KX_KEEP:-0}" = 1 ] || rm -rf "$out"
}
trap cleanup EXIT

# A test host 10.231.0.OCTET on the bridge, in a network namespace of its own.
host() {
  local name=kxr$1 veth=kxr$$x$1
  ip netns add "$name"
  ip link add "$veth" type veth peer name eth0 netns "$name"
  ip link set "$veth" master kxbr0 up
  ip -n "$name" addr add "10.231.0.$1/24" dev eth0
  ip -n "$name" link set eth0 up
  ip -n "$name" link set lo up
  mkdir -p "/etc/netns/$name"
  printf '127.0.0.1\tlocalhost\n10.231.0.%s\t%s\n' "$1" "$name" >"/etc/netns/$name/hosts"
  hosts+=("$name")
}
on() {  # on OCTET COMMAND...: runs the command on that host, with its host name
  local name=kxr$1
  shift
  exec ip netns exec "$name" unshare --uts sh -c 'hostname "$0"; exec "$@"' "$name" "$@"
}
wait_for() {  # wait_for FILE PATTERN SECONDS WHAT
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAIL: waited $3 s for $4 ($1):" >&2
  tail -5 "$1" >&2 || true
  exit 1
}

for o in 11 12 13 21 22 23 30; do host $o; done
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
export TSAN_OPTIONS="${TSAN_OPTIONS:-} suppressions=$src/tests/tsan-zmq.supp"
# Python with a sanitizer build of the library: its runtime preloaded, no
# leak check of the interpreter (it keeps memory until it exits).
py_env=(env ASAN_OPTIONS=detect_leaks=0 "${KX_PYTHON_RUNTIME:-KX_NO_PRELOAD=1}"
        PYTHONPATH="$src/python" KESTRIX_LIBRARY="$build/libkestrix.so")

for t in A B; do
  n=1; [ $t = B ] && n=2
  mkdir -p "$out/$t/tracker"
  on ${n}1 "$kx" sim --listen 10.231.0.${n}1:589 --name "tracker-$t" --operator auto \
    --data-dir "$out/$t/tracker" >"$out/$t/sim.log" 2>&1 &
  pids+=($!)
done
for t in A B; do wait_for "$out/$t/sim.log" listening 10 "simulator $t to listen"; done

start_relay() {  # start_relay A|B [options]
  local t=$1 n=1
  shift
  [ $t = B ] && n=2
  on ${n}3 "$kx" relay 10.231.0.${n}1 --pub tcp://10.231.0.${n}3:5570 "$@" >>"$out/$t/relay.log" 2>&1 &
  eval "relay_$t=$!"
  pids+=($!)
  wait_for "$out/$t/relay.log" "publishing" 10 "relay $t to listen"
}
# Relay A keeps its threads on one processor, the first this test may use.
start_relay A --cpu "$(/usr/bin/python3 -c 'import os; print(min(os.sched_getaffinity(0)))')"
start_relay B --hwm 200 --sndbuf 4096

# The recorder and, beside it, a subscriber of relay B that stalls for 2 s.
on 30 "${py_env[@]}" "$kx" record tcp://10.231.0.13:5570 tcp://10.231.0.23:5570 --bids "$out/bids" --idle 4 \
  --seconds 90 --summary "$out/summary.json" >"$out/record.log" 2>&1 &
recorder=$!
pids+=($recorder)
on 30 "${py_env[@]}" /usr/bin/python3 - >"$out/stall.log" 2>&1 <<'EOF' &
import time, kestrix.relay as r
lost = n = 0
t_end = None
for b in r.subscribe("tcp://10.231.0.23:5570", topics=["samples"], timeout=10, hwm=10, rcvbuf=4096):
    if t_end is None:
        print("first block", flush=True)
        time.sleep(2.0)  # stalls
        t_end = time.monotonic() + 1.0
    n += len(b.samples)
    lost += sum(1 for e in b.events if e.kind == "relay")
    if time.monotonic() > t_end:
        break
print("stalled subscriber: %d samples, %d relay gaps" % (n, lost), flush=True)
EOF
stall=$!
pids+=($stall)
sleep 0.5

for t in A B; do
  n=1; [ $t = B ] && n=2
  on ${n}2 "$build/examples/experiment/experiment" --out "$out/$t/demo" --trials 2 --trial-ms 4000 \
    --assets "$build/share/kestrix" 10.231.0.${n}1 >"$out/$t/experiment.log" 2>&1 &
  eval "exp_$t=$!"
  pids+=($!)
done

# Relay A goes away one second into the first trial, and comes back.
wait_for "$out/A/sim.log" "recording starts" 60 "tracker A to start recording"
sleep 1
kill -INT "$relay_A"
wait "$relay_A" || true
start_relay A

rc=0
wait "$exp_A" || { echo "FAIL: experiment A exited with $?" >&2; rc=1; }
wait "$exp_B" || { echo "FAIL: experiment B exited with $?" >&2; rc=1; }
wait "$stall" || true
wait "$recorder" || true
kill -INT "$relay_A" "$relay_B" 2>/dev/null || true
wait "$relay_A" "$relay_B" 2>/dev/null || true
cat "$out/record.log" "$out/stall.log"
[ $rc = 0 ] || { tail -20 "$out"/*/experiment.log >&2; exit 1; }
/usr/bin/python3 "$src/tests/test_relay_check.py" "$out"

# The field's validator finds no error in the recorder's dataset.
validator=${KX_BIDS_VALIDATOR:-$src/build/tools-npm/node_modules/.bin/bids-validator}
[ -x "$validator" ] || { echo "FAIL: $validator is missing: scripts/deps.sh installs it" >&2; exit 1; }
vrc=0
timeout 240 "$validator" "$out/bids" >"$out/validator.log" 2>&1 || vrc=$?
if [ $vrc != 0 ] || grep -q '\[ERR\]' "$out/validator.log"; then
  echo "FAIL: bids-validator on the recorder's dataset (exit $vrc):" >&2
  cat "$out/validator.log" >&2
  exit 1
fi
echo "bids-validator: no error in the recorder's dataset"
