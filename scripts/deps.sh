#!/usr/bin/env bash
# Installs the Debian packages that building and testing libkestrix need.
# As root it installs what is missing with apt-get; otherwise it prints the
# exact command to run and stops.
set -euo pipefail

PKGS=(build-essential cmake ninja-build pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev
      libsdl1.2-dev libsdl-gfx1.2-dev libsdl-image1.2-dev libpng-dev libcli11-dev
      clang libclang-rt-14-dev iproute2 util-linux
      libsdl-ttf2.0-dev fonts-dejavu-core xvfb x11-apps imagemagick
      python3-numpy python3-pytest python3-matplotlib python3-setuptools python3-venv
      python3-pandas zlib1g-dev libzmq3-dev python3-zmq)

# The BIDS validator the tests run on the experiment's dataset: from npm,
# into the build tree (never a global install).
BIDS_VALIDATOR=bids-validator@1.15.0
BIDS_VALIDATOR_DIR=${KX_BIDS_VALIDATOR_DIR:-build/tools-npm}

bids_validator() {
  [ -x "$BIDS_VALIDATOR_DIR/node_modules/.bin/bids-validator" ] && return 0
  if ! command -v npm >/dev/null; then
    echo "deps: npm is missing (Debian: apt-get install npm); the BIDS validation test will skip" >&2
    return 0
  fi
  echo "deps: installing $BIDS_VALIDATOR into $BIDS_VALIDATOR_DIR"
  mkdir -p "$BIDS_VALIDATOR_DIR"
  npm install --prefix "$BIDS_VALIDATOR_DIR" --no-audit --no-fund --loglevel=error \
    "$BIDS_VALIDATOR" >/dev/null || echo "deps: npm could not install $BIDS_VALIDATOR" >&2
}

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "deps: missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
[ "${KX_DEPS_NO_NPM:-0}" = 1 ] || bids_validator
