#!/usr/bin/env bash
# Builds the engine and tool suites (every suite labelled "engine") with
# AddressSanitizer and UBSan into build-asan/ (or $ONDREL_SANITIZE_BUILD_DIR)
# and runs them. The README's sanitizer command builds and runs everything,
# the application suites included.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir="${ONDREL_SANITIZE_BUILD_DIR:-build-asan}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${ONDREL_BUILD_TYPE:-Release}" -DONDREL_SANITIZE=address,undefined
cmake --build "$build_dir" --target ondrel_engine_suites --parallel "$(nproc)"
ctest --test-dir "$build_dir" -L engine --output-on-failure --parallel "$(nproc)" --timeout 900
