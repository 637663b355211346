#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in a build folder of its own and
# runs each for a short, fixed time from the seeds kept in fuzz/corpus/<name>/.
# Inputs the run finds stay in the build folder; a crash, a leak or a report of the
# sanitizers fails the run and leaves the input as <build>/crashes/<name>-*.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/setup.sh"
build="${QM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${QM_FUZZ_SECONDS:-15}"

qm_install_missing
QM_BUILD_DIR="$build" \
  QM_CMAKE_ARGS="-DQM_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++" qm_build

export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p "$build/crashes"
status=0
for target in "$build"/bin/*_fuzz; do
  name="$(basename "$target" _fuzz)"
  work="$build/corpus/$name"
  mkdir -p "$work"
  echo "Fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$name-" "$work" "$root/fuzz/corpus/$name" \
    >"$build/$name.log" 2>&1 || {
    status=1
    echo "$name failed; the end of its log:" >&2
    tail -n 80 "$build/$name.log" >&2
  }
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/$name.log" || true
done
exit "$status"
