#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds the example
# against the installed copy twice: with pkg-config and with find_package.
#   check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1; build=$2
prefix=$(mktemp -d /tmp/kx-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
# The default display's font and sounds go to the data directory.
for f in font02.png calsound.wav caltargetbeep.wav caldonebeep.wav dctargetbeep.wav dcdonebeep.wav; do
  test -s "$prefix/share/kestrix/$f" || { echo "packaging: $f not installed" >&2; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libkestrix.so' | head -n1)")
export PKG_CONFIG_PATH="$libdir/pkgconfig" LD_LIBRARY_PATH="$libdir"

# pkg-config
cc -std=c99 -Wall -Wextra -Werror -pedantic "$src/examples/hello_link.c" \
   $(pkg-config --cflags --libs kestrix) -o "$prefix/hello_pc"
"$prefix/hello_pc"

# find_package(kestrix)
cmake -S "$src/tests/packaging/consumer" -B "$prefix/consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" -DHELLO_SOURCE="$src/examples/hello_link.c" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
"$prefix/consumer/hello_cmake"
echo "packaging: pkg-config and find_package builds both run"
