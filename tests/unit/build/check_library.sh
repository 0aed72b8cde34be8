#!/usr/bin/env bash
# Checks what the bridge library shows the dynamic linker: its exported symbols (ni_ functions,
# the reconstruction byte-order helpers and the adapter factories only), SONAME, NEEDED and RUNPATH.
set -euo pipefail
lib=$1
sanitizer_runtimes=${2:-}
. "$(dirname "${BASH_SOURCE[0]}")/../../support/sanitizer_runtimes.sh"
fail=0
bad() { echo "FAIL: $*"; fail=1; }

dyn=$(readelf -d "$lib")
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dyn")
[ "$soname" = "libplova_zovoro_utils_1_15_28.so" ] || bad "SONAME is '$soname'"

runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")
[ "$runpath" = '$ORIGIN/../lib' ] || bad "RUNPATH is '$runpath'"
grep -q '(RPATH)' <<<"$dyn" && bad "has an RPATH entry besides RUNPATH"

while read -r needed; do
  case "$needed" in
    libplova_1_15_28.so|libzent_1_15_28.so|libstdc++.so.6|libm.so.6|libgcc_s.so.1|libc.so.6) ;;
    *) sanitizer_runtime "$needed" "$sanitizer_runtimes" || bad "unexpected NEEDED $needed" ;;
  esac
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn")
grep -q '\[libc.so.6\]' <<<"$dyn" || bad "libc.so.6 not NEEDED"

count=0
while read -r sym; do
  count=$((count + 1))
  case "$sym" in
    ni_log_set_callback|ni_log_get_callback|ni_log_get_level|ni_log_set_mutex_mode)
      bad "internal hook $sym is exported" ;;
    ni_*|SwapSWBytes|SwapSW16|SwapSW32|SwapSW64) ;;
    *)
      demangled=$(c++filt "$sym")
      case "$demangled" in
        "plova::video::create_zovoro_av1_encoder("*|"plova::video::create_zovoro_avc_encoder("*|\
"plova::video::create_zovoro_hvc_encoder("*|"plova::video::create_zovoro_avc_decoder("*|\
"plova::video::create_zovoro_hvc_decoder("*) ;;
        *) bad "exported symbol $sym ($demangled)" ;;
      esac ;;
  esac
done < <(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//')
[ "$count" -gt 0 ] || bad "exports nothing"

[ "$fail" -eq 0 ] && echo "ok: $count exported symbols, SONAME $soname, RUNPATH $runpath"
exit "$fail"
