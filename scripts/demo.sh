#!/usr/bin/env bash
# Sets everything up and runs the installer: the README's first command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir="${ONDREL_BUILD_DIR:-build}"
exec "$build_dir/bin/ondrel-installer"
