#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer and UBSan
# on) into build-fuzz/ (or $ONDREL_FUZZ_BUILD_DIR) and runs each one from its
# checked-in corpus in fuzz/corpus/.
#
#   scripts/fuzz.sh                        every target for 60 seconds
#   scripts/fuzz.sh 3600 extract_fuzzer    one target for an hour
#
# New inputs that reach new code go to <build>/fuzz/<target>/corpus, never
# into fuzz/corpus/. A finding (a property violated, a crash, a sanitizer
# report, a leak, an input slower than 10 seconds) stops its target, is kept
# in <build>/fuzz/<target>/findings/, and fails the script, which prints the
# command that reproduces it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(feed_fuzzer safe_path_fuzzer extract_fuzzer recovery_fuzzer)
fi

scripts/setup.sh
build_dir="${ONDREL_FUZZ_BUILD_DIR:-build-fuzz}"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DONDREL_FUZZ=ON
cmake --build "$build_dir" --target ondrel_fuzzers --parallel "$(nproc)"

status=0
for target in "${targets[@]}"; do
    name="${target%_fuzzer}"
    work="$build_dir/fuzz/$name"
    rm -rf "$work/findings"
    mkdir -p "$work/corpus" "$work/findings"

    echo "== $target: ${seconds} s from fuzz/corpus/$name"
    if "$build_dir/bin/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -dict="fuzz/$name.dict" -artifact_prefix="$work/findings/" \
        "$work/corpus" "fuzz/corpus/$name" >"$work/log" 2>&1; then
        grep -E "^stat::(number_of_executed_units|average_exec_per_sec)" "$work/log" || true
    else
        status=1
        tail -n 60 "$work/log"
        echo "$target found a fault. Reproduce it with:"
        for finding in "$work/findings"/*; do
            [ -e "$finding" ] && echo "    $build_dir/bin/$target $finding"
        done
    fi
done

exit "$status"
