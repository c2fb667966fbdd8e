#!/usr/bin/env bash
# Configures and builds everything into build/ (or $ONDREL_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ONDREL_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${ONDREL_BUILD_TYPE:-Release}" "$@"
cmake --build "$build_dir" --parallel "$(nproc)"
