#!/usr/bin/env bash
# Sets everything up and runs the installer against the local development
# update service: the README's first command.
#
#   scripts/demo.sh           the service offers the stable releases
#   scripts/demo.sh --beta    the service offers betas too (Free 1.5.0-beta.1)
#
# Builds into build/ (or $ONDREL_BUILD_DIR), writes sample releases signed by
# the development key into <build>/demo-releases, serves them on
# http://127.0.0.1:8765 (the installer's default service) while the installer
# runs, and stops the service when the installer closes. The installer puts
# the bundles into ~/Library/Audio/Plug-Ins and its receipts and journal into
# ~/.config/Ondrel/Installer of the current $HOME.
set -euo pipefail
cd "$(dirname "$0")/.."

serve_options=()
case "${1:-}" in
    "") ;;
    --beta) serve_options+=(--beta) ;;
    *) echo "usage: scripts/demo.sh [--beta]" >&2; exit 2 ;;
esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "The installer needs a graphical display, and there is none (DISPLAY is not set)." >&2
    echo "Run the demo from a desktop session, or in a virtual one: xvfb-run -a scripts/demo.sh" >&2
    exit 1
fi

scripts/setup.sh
scripts/build.sh

build_dir="${ONDREL_BUILD_DIR:-build}"
tool="$build_dir/bin/ondrel-release"
secret="tests/fixtures/development-release-key.secret"
releases="$build_dir/demo-releases"
port=8765

# The releases are made afresh on every run, so the folder always holds
# exactly these packages.
echo "Making sample releases in $releases"
work="$(mktemp -d)"
service_pid=""
service_log="$work/service.log"

cleanup() {
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        echo "Stopped the development update service."
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# Interrupted, it still stops the service.
trap 'exit 130' INT TERM HUP

rm -rf "$releases"
mkdir -p "$releases"
for release in "Free 1.4.0" "Free 1.5.0-beta.1" "Premium 1.4.0"; do
    read -r edition version <<<"$release"
    bundles="$work/bundles-$edition-$version"
    "$tool" sample --edition "$edition" --version "$version" --platform macos-universal --output "$bundles"
    "$tool" pack --edition "$edition" --version "$version" --platform macos-universal \
        --bundles "$bundles" --output "$releases" >/dev/null
done
ls -1 "$releases"

"$tool" serve --port "$port" --secret "$secret" --releases "$releases" "${serve_options[@]}" >"$service_log" 2>&1 &
service_pid=$!

# It prints one line once it listens, or its reason for stopping.
for _ in $(seq 100); do
    if grep -q "^Serving " "$service_log" || ! kill -0 "$service_pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done

if ! grep -q "^Serving " "$service_log"; then
    echo "The development update service did not start:" >&2
    cat "$service_log" >&2
    exit 1
fi
head -n 1 "$service_log"

echo "Opening the installer; the service stops when it closes."
status=0
"$build_dir/bin/ondrel-installer" || status=$?

echo "Requests the service answered:"
tail -n +2 "$service_log"
exit "$status"
