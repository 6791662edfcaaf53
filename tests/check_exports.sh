#!/usr/bin/env bash
# Compares the names the shared library exports with the checked-in list.
#   check_exports.sh LIBRARY LIST
# LIST holds one name per line, sorted (LC_ALL=C sort).  Each name the
# library exports but the list lacks, and each listed name it does not
# export, is printed; any of them fails the check.
set -euo pipefail
lib=$1; list=$2
export LC_ALL=C
# __bss_start, _edata and _end are section markers the linker adds to every
# shared library.
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' |
         grep -vxE '__bss_start|_edata|_end' | sort -u)
expected=$(grep -v '^$' "$list" | sort -u)
extra=$(comm -23 <(echo "$actual") <(echo "$expected"))
missing=$(comm -13 <(echo "$actual") <(echo "$expected"))
status=0
for n in $extra; do echo "exported but not listed: $n"; status=1; done
for n in $missing; do echo "listed but not exported: $n"; status=1; done
if [ $status -ne 0 ]; then
  echo "the exported names differ from $list (add a new public name there, kept sorted)"
else
  echo "the exported names match $list"
fi
exit $status
