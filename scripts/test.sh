#!/usr/bin/env bash
# Sets everything up and runs every test: the README's test command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir="${ONDREL_BUILD_DIR:-build}"
# The window tests need a display: every suite runs under one virtual X server.
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 900
