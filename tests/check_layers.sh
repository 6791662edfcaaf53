#!/usr/bin/env bash
# The seams between the library's three folders, checked on the includes
# (and, for the keyboard, the calls) of every file:
#   common/     the platform layer: includes only its own and the public headers;
#   corefiles/  the protocol core and the toolkit: includes no unix/ header and
#               nothing of SDL or X11, and reads the display PC's keys only
#               through display_keys.hpp;
#   unix/       the Linux and SDL modules: include the public headers, their
#               own, and only those platform interfaces of common/ that are
#               made for them (below) -- never a private header of the core.
#   check_layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"
public='eyetypes.h|eye_data.h|linkfmt.h|kestrix.h|exptsppt.h|syslink.h|circularbuffer.h'
# What unix/ may take from common/, and why.
#   alert.hpp         the alert writer, implemented by linux_connect
#   display_keys.hpp  the toolkit's way to the keys, implemented by linux_keys
#   graphic_hooks.hpp the override hooks the default graphics consult
#   addr_text.hpp     the one reader of address text, for text_to_kxaddr
#   filesppt.hpp      the bounded path utilities receive_data_file uses
#   rx_mutex.hpp      the rx exclusion, around the transfer flag it reads
#   diagnostics.hpp   the notice path and the last error of each thread
#   stop_signal.hpp   a stop signal counts as the terminate key
#   pointer_gaze.hpp  the mouse as gaze in dummy mode, read by linux_mouse_gaze
unix_may='alert.hpp|display_keys.hpp|graphic_hooks.hpp|addr_text.hpp|filesppt.hpp|rx_mutex.hpp|diagnostics.hpp|stop_signal.hpp|pointer_gaze.hpp'
status=0
fail() {
  echo "$1"
  status=1
}

# "FILE HEADER" for every quoted include (with --all, also <...>) of FILES.
includes() {
  local pattern='#include "'
  if [ "$1" = --all ]; then
    pattern='#include [<"]'
    shift
  fi
  { grep -H "$pattern" "$@" || true; } | sed -E 's/^([^:]+):.*#include *[<"]([^">]+)[">].*/\1 \2/'
}

while read -r file hdr; do
  if [ ! -e "common/$hdr" ] && ! grep -qxE "$public" <<<"$hdr"; then
    fail "$file includes $hdr, which is not a platform or public header"
  fi
done < <(includes common/*)

while read -r file hdr; do
  if [ -e "unix/$hdr" ] || grep -qiE '^(SDL|X11/)' <<<"$hdr"; then
    fail "$file includes $hdr: the core does not reach into unix/ or SDL"
  fi
done < <(includes --all corefiles/*)

# The display PC's keyboard calls of unix/linux_keys, which the core reaches
# only through kx::display_keys.
keys='getkey|echo_key|application_terminated|terminal_break|message_pump|key_message_pump|read_getkey_queue|flush_getkey_queue|break_pressed|escape_pressed|pump_delay|process_key_messages|translate_key_message'
while IFS= read -r line; do
  fail "${line%%:*} calls the keyboard of unix/ directly (use display_keys.hpp): ${line#*:}"
done < <(grep -HnE "(^|[^A-Za-z0-9_:.>])($keys) *\(" corefiles/*.cpp | grep -vE '^[^:]+:[0-9]+: *(//|\*)' || true)

while read -r file hdr; do
  if [ ! -e "unix/$hdr" ] && ! grep -qxE "$public|$unix_may" <<<"$hdr"; then
    fail "$file includes $hdr, which is neither public, its own nor a platform interface made for unix/"
  fi
done < <(includes unix/*)

[ $status -eq 0 ] && echo "layers kept: common/, corefiles/ and unix/ include only what their seams allow"
exit $status
