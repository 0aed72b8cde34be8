#!/usr/bin/env bash
# Checks a staged plug-in as the dynamic linker sees it: the entry point as its only export,
# SONAME, NEEDED, RUNPATH, and exactly one function imported from the bridge library (its
# adapter factory).  Usage: check_plugin.sh PLUGIN.so BRIDGE.so FACTORY [RUNTIMES]
# RUNTIMES: the sanitizer runtimes of this build by base name ("libasan libubsan"); none allowed
# when it is empty.
set -euo pipefail
plugin=$1 bridge=$2 factory=$3
sanitizer_runtimes=${4:-}
. "$(dirname "${BASH_SOURCE[0]}")/../../support/sanitizer_runtimes.sh"
fail=0
bad() { echo "FAIL: $*"; fail=1; }
name=$(basename "$plugin")

dyn=$(readelf -d "$plugin")
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dyn")
[ "$soname" = "$name" ] || bad "SONAME is '$soname'"
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")
[ "$runpath" = '$ORIGIN/../lib' ] || bad "RUNPATH is '$runpath'"
grep -q '(RPATH)' <<<"$dyn" && bad "has an RPATH entry besides RUNPATH"
# The staged tree resolves it.
[ -e "$(dirname "$plugin")/../lib/libplova_zovoro_utils_1_15_28.so" ] || bad "no ../lib beside it"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn")
for lib in libplova_zovoro_utils_1_15_28.so libplova_1_15_28.so libzent_1_15_28.so libstdc++.so.6 libc.so.6; do
  grep -qx "$lib" <<<"$needed" || bad "$lib not NEEDED"
done
while read -r lib; do
  case "$lib" in
    libplova_zovoro_utils_1_15_28.so|libplova_1_15_28.so|libzent_1_15_28.so) ;;
    libstdc++.so.6|libm.so.6|libgcc_s.so.1|libc.so.6) ;;
    *) sanitizer_runtime "$lib" "$sanitizer_runtimes" || bad "unexpected NEEDED $lib" ;;
  esac
done <<<"$needed"

exports=$(nm -D --defined-only "$plugin" | awk '{print $NF}')
[ "$exports" = "mp4_get_plugin_impl_1_15_28" ] || bad "exports: $(tr '\n' ' ' <<<"$exports")"

imports=$(comm -12 <(nm -D --undefined-only "$plugin" | awk '{print $NF}' | sed 's/@.*//' | sort -u) \
                   <(nm -D --defined-only "$bridge" | awk '{print $NF}' | sed 's/@.*//' | sort -u))
[ "$(wc -l <<<"$imports")" -eq 1 ] || bad "imports from the bridge: $(tr '\n' ' ' <<<"$imports")"
case "$(c++filt "$imports")" in
  "plova::video::$factory("*) ;;
  *) bad "imports $(c++filt "$imports") instead of $factory" ;;
esac

[ "$fail" -eq 0 ] && echo "ok: $name exports only its entry point and imports only $factory"
exit "$fail"
