#!/usr/bin/env bash
# Runs the display driver on a virtual X display and keeps its screen
# captures in ARTEFACT-DIR.  Skips (status 77) when Xvfb, xwd or
# ImageMagick's convert is not installed.
#   xvfb-display.sh DRIVER ARTEFACT-DIR [SUPPRESSIONS]
set -euo pipefail
driver=$1 artefacts=$2 supp=${3:-}
for tool in Xvfb xwd /usr/bin/convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/deps.sh installs it)"
    exit 77
  fi
done
mkdir -p "$artefacts"
rm -f "$artefacts"/*.png

fifo=$(mktemp -u /tmp/kx-xvfb.XXXXXX)
mkfifo "$fifo"
Xvfb -noreset -nolisten tcp -displayfd 3 -screen 0 1024x768x24 3>"$fifo" 2>"$artefacts/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r -t 20 display <"$fifo" || { echo "Xvfb did not start"; cat "$artefacts/xvfb.log"; exit 1; }

export DISPLAY=":$display"
unset SDL_VIDEODRIVER
export SDL_AUDIODRIVER=dummy
# libX11 keeps a few bytes from its input context for the life of the process.
if [ -n "$supp" ]; then export LSAN_OPTIONS="suppressions=$supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"; fi
"$driver" "$artefacts"
