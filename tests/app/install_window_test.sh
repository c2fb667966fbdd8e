#!/usr/bin/env bash
# The whole way a user goes, in the real window on a private Xvfb display under
# openbox: the installer starts, finds the Free release on the maker's
# development service, and the user clicks "Install / Update". The bundles and
# the receipt land in the temporary home; closing the window while the install
# runs is refused; closing it once idle quits.
#
# Usage: install_window_test.sh <installer> <ondrel-release> <port> <secret key> <artifact folder>
# The installer must be built to ask the service on 127.0.0.1:<port>. Leaves
# the screenshots installed.png (whole screen) and installed-view.png in the
# artifact folder.
set -euo pipefail

installer=$1
release_tool=$2
port=$3
secret=$4
artifacts=$5
mkdir -p "$artifacts"

source "$(dirname "$0")/window_support.sh"

#-------------------------------------------------------------------------------
start_display

export HOME="$work/home"
mkdir -p "$HOME"
state="$HOME/.config/Ondrel/Installer"
plugins="$HOME/Library/Audio/Plug-Ins"

# The release as the maker publishes it, and the service offering it.
"$release_tool" sample --edition Free --version 1.4.0 --platform macos-universal --output "$work/bundles" \
    || fail "cannot make the sample bundles"
mkdir -p "$work/releases"
"$release_tool" pack --edition Free --version 1.4.0 --platform macos-universal \
    --bundles "$work/bundles" --output "$work/releases" >/dev/null || fail "cannot pack the release"

"$release_tool" serve --port "$port" --secret "$secret" --releases "$work/releases" >"$work/service.log" 2>&1 &
service_pid=$!
pids+=($service_pid)
await "grep -q '^Serving ' '$work/service.log' || ! kill -0 $service_pid"
grep -q '^Serving ' "$work/service.log" || fail "the service did not start: $(cat "$work/service.log")"

"$installer" "--preview=$work/preview.png" || fail "the preview failed"

#-------------------------------------------------------------------------------
"$installer" >"$work/installer.log" 2>&1 &
installer_pid=$!
pids+=($installer_pid)
await_installer_window

# The startup check asks the service, and once it has ended with a release
# found, both buttons are enabled and look as in the preview.
await "grep -q '^POST /api/maravel/updates 200' '$work/service.log'"
await "region_matches_preview $check_button && region_matches_preview $install_button"

# The service is held still, so the install waits in its download for as long
# as this test needs it busy.
kill -STOP "$service_pid"
xdotool mousemove --window "$window" 448 365 click 1
await "! region_matches_preview $check_button"

# A close request while busy is ignored. The pointer then moves onto "Save
# installer log": once the button shows it, the window has handled the events
# that came before.
close_window
xdotool mousemove --window "$window" 133 529
await "! region_matches_preview $save_log_button"
kill -0 "$installer_pid" 2>/dev/null || fail "the program ended on a close request while installing"

kill -CONT "$service_pid"
await "[ -s '$state/free-release.json' ]" 120
await "region_matches_preview $check_button" 60

kill -0 "$installer_pid" 2>/dev/null || fail "the program ended during the install"
[ "$(xdotool search --onlyvisible --name '^Ondrel Installer$' | wc -l)" -eq 1 ] || fail "the window has gone"
grep -q '^GET /api/download/maravel-free 200' "$work/service.log" || fail "the package was not downloaded"

for bundle in "Components/Maravel Free.component" "Components/Tessaly.component" "VST3/Maravel Free.vst3" "VST3/Tessaly.vst3"; do
    name=$(basename "$bundle")
    executable="$plugins/$bundle/Contents/MacOS/${name%.*}"
    [ -x "$executable" ] || fail "not installed: $executable"
    cmp -s "$executable" "$work/bundles/${bundle/Components/AU}/Contents/MacOS/${name%.*}" || fail "not the released file: $executable"
done
[ ! -e "$state/transaction.json" ] || fail "the journal is left behind"
! ls -d "$state"/stage-* >/dev/null 2>&1 || fail "a staging folder is left behind"

import -window root "$artifacts/installed.png"
import -window "$window" "$artifacts/installed-view.png"

#-------------------------------------------------------------------------------
# Idle now: closing the window quits the program.
close_window
status=0
timeout 30 tail --pid="$installer_pid" -f /dev/null || fail "the program did not end after the close request"
wait "$installer_pid" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"

echo "install window test passed; screenshots in $artifacts"
