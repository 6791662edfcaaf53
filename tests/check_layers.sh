#!/usr/bin/env bash
# The platform layer (common/) uses nothing of the protocol core but its
# public headers: every header a common/ file includes is its own or public.
#   check_layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"
public='eyetypes.h|eye_data.h|linkfmt.h|kestrix.h|exptsppt.h'
status=0
while IFS= read -r line; do
  file=${line%%:*}
  hdr=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  if [ ! -e "common/$hdr" ] && ! grep -qxE "$public" <<<"$hdr"; then
    echo "$file includes $hdr, which is not a platform or public header"
    status=1
  fi
done < <(grep -H '#include "' common/* || true)
[ $status -eq 0 ] && echo "common/ includes only its own and the public headers"
exit $status
