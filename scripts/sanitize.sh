#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build folder of its own and runs it like ./test does. Fails on any report: every
# report ends the process that made it, so its test fails; and the memory and leak
# reports are also written to files of their own, so that one made by a child
# process whose failure a test took in its stride fails the run as well.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_SANITIZE_BUILD_DIR:-$root/build-asan}"
reports="$build/sanitizer-reports"
mkdir -p "$build"
rm -rf "$reports"
mkdir -p "$reports"

# Leak checking is on. The only suppressions are for leaks inside the web engine and
# fontconfig, which the window's web view brings in. The web engine also frees some of
# its own objects through a base of another size (a mismatch inside its library, not
# ours), so that one check is off.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:new_delete_type_mismatch=0:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

status=0
QM_BUILD_DIR="$build" QM_CMAKE_ARGS="-DQM_SANITIZE=ON" "$root/test" || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  echo "Sanitizer reports (${#found[@]}):" >&2
  for report in "${found[@]}"; do
    echo "==== $report" >&2
    head -n 60 "$report" >&2
  done
  exit 1
fi
exit "$status"
