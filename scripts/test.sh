#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the whole
# suite (each test binary in a private test network of its own) -- as built, then under
# AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer -- and runs the fuzz target for a fixed number of inputs.
#   scripts/test.sh            everything
#   scripts/test.sh quick      the plain build only
# Each stage writes its output to build-logs/STAGE.log and shows one line;
# the output of a stage that fails is shown in full (builds: the end of it).
# The last lines are one summary line per stage and the verdict; the exit
# status is 0 only when every stage passed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
jobs=${KX_JOBS:-$(nproc)}
mode=${1:-all}
logs=build-logs
mkdir -p "$logs"

summary=()
failed=0
tests_passed=0
tests_failed=0

# stage NAME COMMAND...: runs the command with its output in the log.
stage() {
  local name=$1
  shift
  local log="$logs/$name.log" t0=$SECONDS rc=0
  printf '%-28s ' "$name ..."
  "$@" >"$log" 2>&1 || rc=$?
  local secs=$((SECONDS - t0)) line
  case "$name" in
    tests*)
      # ctest's own closing line, e.g. "100% tests passed, 0 tests failed out of 42".
      line=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$log" | tail -n 1)
      [ -n "$line" ] || line="no test summary (exit status $rc)"
      local f t
      f=$(sed -nE 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/p' <<<"$line")
      t=$(sed -nE 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/p' <<<"$line")
      if [ -n "$t" ]; then
        tests_passed=$((tests_passed + t - f))
        tests_failed=$((tests_failed + f))
      fi
      ;;
    fuzz*)
      line=$(grep -Eo 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$log" | tail -n 1)
      [ -n "$line" ] || line="exit status $rc"
      ;;
    *) line="exit status $rc" ;;
  esac
  if [ $rc = 0 ]; then
    echo "ok (${secs} s)"
    summary+=("$(printf '  %-24s passed  %s' "$name" "$line")")
  else
    echo "FAILED (${secs} s), output in $log:"
    case "$name" in
      build*) tail -n 60 "$log" ;;
      tests*) grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 300 ;;
      *) tail -n 80 "$log" ;;
    esac
    summary+=("$(printf '  %-24s FAILED  %s' "$name" "$line")")
    failed=$((failed + 1))
  fi
  return $rc
}

run_suite() {  # build-dir
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 900
}

if stage build-plain scripts/build.sh plain; then
  stage tests-plain run_suite build
fi
if [ "$mode" != quick ]; then
  if stage build-asan scripts/build.sh asan; then
    stage tests-asan run_suite build-asan
  fi
  if stage build-tsan scripts/build.sh tsan; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" stage tests-tsan run_suite build-tsan
  fi
  if [ -x scripts/fuzz.sh ]; then
    stage fuzz scripts/fuzz.sh
  fi
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "tests: $tests_passed passed, $tests_failed failed"
if [ $failed = 0 ]; then
  echo "verdict: all ${#summary[@]} stages passed"
  exit 0
fi
echo "verdict: $failed of ${#summary[@]} stages FAILED (logs in $logs/)"
exit 1
