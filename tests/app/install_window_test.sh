#!/usr/bin/env bash
# The whole way a user goes, from the keyboard alone, in the real window on a
# private Xvfb display under openbox: the installer starts, finds the Free
# release on the maker's development service, and the user tabs to "Install /
# Update" and presses Return. As the package starts to download, "Cancel"
# appears beside the download bar and takes the focus; the bar shows how much
# has come; closing the window meanwhile is refused with a word on the status
# line. Tab still moves the focus, and Escape stops the download and keeps its
# bytes; the focus is back on "Install / Update", and Space there resumes the
# download. The bundles and the receipt land in the temporary home, the bar is
# gone, the focus is back once more, and closing the idle window quits.
#
# Usage: install_window_test.sh <installer> <ondrel-release> <ondrel-paced-relay>
#                               <port> <upstream port> <secret key> <artifact folder>
# The installer must be built to ask the service on 127.0.0.1:<port>, where the
# paced relay stands in front of the service on <upstream port> and lets the
# package through only as fast as this script says. Leaves the screenshots
# downloading.png and installed.png (whole screen), downloading-view.png,
# refused-view.png, cancelled-view.png and installed-view.png in the artifact
# folder.
set -euo pipefail

installer=$1
release_tool=$2
relay=$3
port=$4
upstream_port=$5
secret=$6
artifacts=$7
mkdir -p "$artifacts"

source "$(dirname "$0")/window_support.sh"

#-------------------------------------------------------------------------------
start_display

export HOME="$work/home"
unset XDG_STATE_HOME
mkdir -p "$HOME"
state="$HOME/.config/Ondrel/Installer"
plugins="$HOME/Library/Audio/Plug-Ins"

# The release as the maker publishes it, and the service offering it. A
# megabyte of sounds that do not compress (the same bytes every run) makes the
# package take many chunks to download.
"$release_tool" sample --edition Free --version 1.4.0 --platform macos-universal --output "$work/bundles" \
    || fail "cannot make the sample bundles"
sounds="$work/bundles/VST3/Tessaly.vst3/Contents/Resources"
mkdir -p "$sounds"
LC_ALL=C awk 'BEGIN { srand(7); for (i = 0; i < 1048576; i++) printf "%c", int(rand() * 256) }' >"$sounds/Sounds.bin"
"$release_tool" seal "$work/bundles/VST3/Tessaly.vst3" || fail "cannot seal the bundle"
mkdir -p "$work/releases"
"$release_tool" pack --edition Free --version 1.4.0 --platform macos-universal \
    --bundles "$work/bundles" --output "$work/releases" >/dev/null || fail "cannot pack the release"

"$release_tool" serve --port "$upstream_port" --secret "$secret" --releases "$work/releases" >"$work/service.log" 2>&1 &
service_pid=$!
pids+=($service_pid)
await "grep -q '^Serving ' '$work/service.log' || ! kill -0 $service_pid"
grep -q '^Serving ' "$work/service.log" || fail "the service did not start: $(cat "$work/service.log")"

# The relay reads how many bytes of the package to send next from a pipe this
# script holds open on descriptor 5.
mkfifo "$work/pace"
"$relay" --port "$port" --upstream "$upstream_port" <"$work/pace" >"$work/relay.log" 2>&1 &
pids+=($!)
exec 5>"$work/pace"
await "grep -q '^Relaying on ' '$work/relay.log'"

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

# The focus starts on the edition box; two Tabs reach "Install / Update".
edition_box="28 205 220 34"
await "outline_at '$edition_box'" 10
press Tab
await "outline_at '$check_button'" 10
press Tab
await "outline_at '$install_button'" 10

# The relay holds the package, so the install waits in its download for as
# long as this test needs it busy. Until a byte has come, no bar shows, but
# "Cancel" is there and has the focus.
press Return
await "! region_matches_preview $check_button"
await "grep -q '^paced ' '$work/relay.log'"
size=$(sed -n 's/^paced //p' "$work/relay.log")
await "outline_at '$cancel_button'" 10
region_matches_preview $download_bar || fail "the download bar shows before a byte has come"

# Six chunks of the package: the bar fills up to that fraction of its width.
# It is drawn once the first pixel past the fill's rounded end is filled and
# the last one before the track's end is not.
sent=$((6 * 65536))
echo "$sent" >&5
read -r bar_x bar_y bar_width bar_height <<<"$download_bar"
fill_end=$((bar_x + bar_width * sent / size))
middle=$((bar_y + bar_height / 2))
pixel() { convert "$work/shot.png" -format "%[hex:p{$1,$2}]" info:; }
export -f pixel
export fill_end middle bar_x bar_width
bar_drawn_to_fill_end()
{
    import -window "$window" "$work/shot.png" &&
        [ "$(pixel $((fill_end - 4)) "$middle")" = "$(pixel $((bar_x + 4)) "$middle")" ] &&
        [ "$(pixel $((fill_end + 4)) "$middle")" = "$(pixel $((bar_x + bar_width - 4)) "$middle")" ] &&
        [ "$(pixel $((bar_x + 4)) "$middle")" != "$(pixel $((bar_x + bar_width - 4)) "$middle")" ]
}
export -f bar_drawn_to_fill_end
await bar_drawn_to_fill_end
import -window root "$artifacts/downloading.png"
import -window "$window" "$artifacts/downloading-view.png"

# A close request while busy is ignored, and the status line says how to
# stop the download instead ("Cancel the download first (Escape)."): nothing
# else changes it while the relay holds the package.
status_line="28 407 594 90"
import -window "$window" "$work/before-close.png"
status_changed()
{
    import -window "$window" "$work/shot.png" &&
        convert "$work/shot.png" -crop "$(awk '{ print $3 "x" $4 "+" $1 "+" $2 }' <<<"$status_line")" +repage "$work/status-now.png" &&
        convert "$work/before-close.png" -crop "$(awk '{ print $3 "x" $4 "+" $1 "+" $2 }' <<<"$status_line")" +repage "$work/status-before.png" &&
        [ "$(compare -metric AE "$work/status-now.png" "$work/status-before.png" null: 2>&1)" != "0" ]
}
export -f status_changed
export status_line
close_window
await status_changed 10
kill -0 "$installer_pid" 2>/dev/null || fail "the program ended on a close request while installing"
import -window "$window" "$artifacts/refused-view.png"

# The keyboard still works during the download: Tab moves from "Cancel" to
# "Save installer log", and Escape, pressed there, stops the download. The
# control and the bar go, the bytes received wait in the state folder, and
# the focus is back on the control that started the install.
press Tab
await "outline_at '$save_log_button'" 10
press Escape
await "region_matches_preview $cancel_button && region_matches_preview $download_bar && region_matches_preview $check_button" 30
await "outline_at '$install_button'" 10
kill -0 "$installer_pid" 2>/dev/null || fail "the program ended on Escape"
[ "$(stat -c %s "$state/free-download.part")" -eq "$sent" ] || fail "the received bytes were not kept"
[ ! -e "$state/free-release.json" ] || fail "a cancelled download installed"
import -window "$window" "$artifacts/cancelled-view.png"

# The relay's first line ends the cancelled answer, its second lets the rest
# go. Space installs again: the download asks only for the rest, and the
# focus comes back to the button once the install has completed.
echo "$size" >&5
echo "$size" >&5
press space
await "[ -s '$state/free-release.json' ]" 120
await "region_matches_preview $check_button" 60
await "outline_at '$install_button'" 10
region_matches_preview $download_bar || fail "the download bar is still showing after the install"

kill -0 "$installer_pid" 2>/dev/null || fail "the program ended during the install"
[ "$(xdotool search --onlyvisible --name '^Ondrel Installer$' | wc -l)" -eq 1 ] || fail "the window has gone"
grep -q '^GET /api/download/maravel-free 206' "$work/service.log" || fail "the download did not resume"
[ ! -e "$state/free-download.part" ] || fail "the kept bytes are left behind"

for bundle in "Components/Maravel Free.component" "Components/Tessaly.component" "VST3/Maravel Free.vst3" "VST3/Tessaly.vst3"; do
    name=$(basename "$bundle")
    executable="$plugins/$bundle/Contents/MacOS/${name%.*}"
    [ -x "$executable" ] || fail "not installed: $executable"
    cmp -s "$executable" "$work/bundles/${bundle/Components/AU}/Contents/MacOS/${name%.*}" || fail "not the released file: $executable"
done
[ ! -e "$state/transaction.json" ] || fail "the journal is left behind"
! ls -d "$state"/stage-* >/dev/null 2>&1 || fail "a staging folder is left behind"

# The account's log file outlives the window: it says from which byte the
# download resumed, and how the install ended.
log_file="$HOME/.local/state/ondrel/installer.log"
grep -Eq '^[0-9-]{10}T[0-9:.]{12}(Z|[+-][0-9:]{5})  Download resumed from byte [1-9][0-9]*$' "$log_file" \
    || fail "the log file does not say the download resumed"
grep -q '  Installed 1.4.0 / Free. Reopen your DAW and rescan plugins if needed.$' "$log_file" \
    || fail "the log file does not say the install ended"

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
