#!/usr/bin/env bash
# What a host library shows the dynamic linker: SONAME = its own name, RUNPATH $ORIGIN/../lib,
# the expected NEEDED entries, and exports only of its own namespaces (plus the standard library's
# template instances that come along).
set -euo pipefail
lib=$1
sanitizer_runtimes=${2:-}
. "$(dirname "${BASH_SOURCE[0]}")/../../support/sanitizer_runtimes.sh"
name=$(basename "$lib")
fail=0
bad() { echo "FAIL: $name: $*"; fail=1; }

dyn=$(readelf -d "$lib")
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dyn")
[ "$soname" = "$name" ] || bad "SONAME is '$soname'"
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")
[ "$runpath" = '$ORIGIN/../lib' ] || bad "RUNPATH is '$runpath'"
grep -q '(RPATH)' <<<"$dyn" && bad "has an RPATH entry"

while read -r needed; do
  case "$needed" in
    libzent_1_15_28.so) [ "$name" = libplova_1_15_28.so ] || bad "NEEDED $needed" ;;
    libstdc++.so.6|libm.so.6|libgcc_s.so.1|libc.so.6|libdl.so.2) ;;
    *) sanitizer_runtime "$needed" "$sanitizer_runtimes" || bad "unexpected NEEDED $needed" ;;
  esac
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn")

count=0
while read -r demangled; do
  count=$((count + 1))
  case "$demangled" in
    *plova::*|*zent::*|*std::*|*__gnu_cxx::*) ;;
    *) bad "exported symbol $demangled" ;;
  esac
done < <(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | c++filt)
[ "$count" -gt 0 ] || bad "exports nothing"
[ "$fail" -eq 0 ] && echo "ok: $name, $count exported symbols"
exit "$fail"
