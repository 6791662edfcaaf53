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
      libzmq3-dev python3-zmq)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
