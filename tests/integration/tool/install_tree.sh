#!/bin/sh
# Installs the build into a temporary prefix, compares the tree with the staged one and runs the
# installed zovoro-tool.  Usage: install_tree.sh CMAKE BUILD_DIR STAGE_DIR
set -eu
cmake=$1 build=$2 stage=$3
prefix=$(mktemp -d /tmp/zovoro-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
(cd "$stage" && find . -type f | sort) >"$prefix.stage"
(cd "$prefix" && find . -type f | sort) >"$prefix.installed"
trap 'rm -rf "$prefix" "$prefix.stage" "$prefix.installed"' EXIT
if ! diff -u "$prefix.stage" "$prefix.installed"; then
  echo "FAIL: the installed tree differs from the staged one" >&2
  exit 1
fi
for f in $(cat "$prefix.stage"); do
  case "$f" in
    *.so|./bin/zovoro-tool)
      runpath=$(readelf -d "$prefix/$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
      [ "$runpath" = '$ORIGIN/../lib' ] || { echo "FAIL: $f has RUNPATH '$runpath'" >&2; exit 1; } ;;
  esac
done
# The installed program finds its libraries from the installed tree alone.
env -u LD_LIBRARY_PATH "$prefix/bin/zovoro-tool" --help >/dev/null
echo "ok: $(wc -l <"$prefix.stage") files, installed tree equals the staged one"
