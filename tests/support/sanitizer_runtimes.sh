# Sourced by the export checks. sanitizer_runtime NEEDED ALLOWED: whether NEEDED is one of the
# sanitizer runtimes ALLOWED names by base name ("libasan libubsan"), which the build passes in:
# a plain build allows none.
sanitizer_runtime() {
  local r
  for r in $2; do
    [[ "$1" == "$r".so.* ]] && return 0
  done
  return 1
}
