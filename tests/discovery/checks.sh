# Sourced by the discovery scripts that run many checks: each says ok or FAIL and the
# script goes on; checks_done ends it, failing when any check failed.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
# wait_for FILE EXTENDED-REGEX SECONDS
wait_for() {
  local file=$1 re=$2 tenths=$(($3 * 10)) i
  for ((i = 0; i < tenths; i++)); do
    grep -Eq -- "$re" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
# checks_done WHAT: "all WHAT checks passed", or how many failed and exit 1.
checks_done() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all $1 checks passed"
}
