#!/usr/bin/env bash
# Removing an edition in the real window on a private Xvfb display under
# openbox: the installer installs Free from the maker's development service,
# then "Remove Maravel Free" appears at the bottom right. It asks first:
# Escape leaves everything as it is; Return removes the bundles and the
# receipt, the button goes and the installed-version label reads as before
# the install.
#
# Usage: uninstall_window_test.sh <installer> <ondrel-release> <port> <secret key> <artifact folder>
# The installer must be built to ask the service on 127.0.0.1:<port>. Leaves
# the screenshots installed-view.png, confirmation.png (whole screen) and
# removed-view.png in the artifact folder.
set -euo pipefail

installer=$1
release_tool=$2
port=$3
secret=$4
artifacts=$5
mkdir -p "$artifacts"

source "$(dirname "$0")/window_support.sh"

remove_button="412 514 210 30"
installed_label="265 205 355 34"

#-------------------------------------------------------------------------------
start_display

export HOME="$work/home"
mkdir -p "$HOME"
state="$HOME/.config/Ondrel/Installer"
plugins="$HOME/Library/Audio/Plug-Ins"

serve_free_release "$port"
start_installer

# The startup check has found the release; Free is not installed, so there
# is nothing to remove and the corner stays empty.
region_matches_preview $remove_button || fail "a remove button shows before anything is installed"
import -window "$window" "$work/not-installed.png"

# Pixels of the installed-version label now and later, to compare.
label_looks_as_before_the_install()
{
    local geometry
    geometry=$(awk '{ print $3 "x" $4 "+" $1 "+" $2 }' <<<"$installed_label")
    import -window "$window" "$work/shot.png" &&
        convert "$work/shot.png" -crop "$geometry" +repage "$work/label-now.png" &&
        convert "$work/not-installed.png" -crop "$geometry" +repage "$work/label-before.png" &&
        [ "$(compare -metric AE "$work/label-now.png" "$work/label-before.png" null: 2>&1)" = "0" ]
}
export -f label_looks_as_before_the_install
export installed_label

xdotool mousemove --window "$window" 448 365 click 1
await "[ -s '$state/free-release.json' ]" 120
await "region_matches_preview $check_button" 60
await "! region_matches_preview $remove_button"
label_looks_as_before_the_install && fail "the installed-version label did not change after the install"
import -window "$window" "$artifacts/installed-view.png"

# The confirmation is a window of its own, in front of the installer's.
other_window()
{
    xdotool search --onlyvisible --name '^Ondrel Installer$' 2>/dev/null | grep -vx "$window" | head -n 1
}
export -f other_window

open_confirmation()
{
    xdotool mousemove --window "$window" 517 529 click 1
    await "[ -n \"\$(other_window)\" ]"
    confirmation=$(other_window)
    await "xprop -id $confirmation WM_STATE | grep -q Normal"
    xdotool windowactivate --sync "$confirmation"
}

#-------------------------------------------------------------------------------
# Escape: the dialog goes and nothing changes.
open_confirmation
import -window root "$artifacts/confirmation.png"
xdotool key --clearmodifiers Escape
await "[ -z \"\$(other_window)\" ]"
xdotool mousemove --window "$window" 133 529
await "! region_matches_preview $save_log_button"
[ -s "$state/free-release.json" ] || fail "Escape removed the receipt"
[ -d "$plugins/VST3/Maravel Free.vst3" ] || fail "Escape removed a bundle"
! region_matches_preview $remove_button || fail "the remove button went after Escape"

# Return: removed.
open_confirmation
xdotool key --clearmodifiers Return
await "[ -z \"\$(other_window)\" ]"
await "[ ! -e '$state/free-release.json' ]" 60
await "region_matches_preview $check_button && region_matches_preview $remove_button" 60
await label_looks_as_before_the_install

for bundle in "Components/Maravel Free.component" "Components/Tessaly.component" "VST3/Maravel Free.vst3" "VST3/Tessaly.vst3"; do
    [ ! -e "$plugins/$bundle" ] || fail "not removed: $bundle"
done
left=$(find "$plugins" -mindepth 2)
[ -z "$left" ] || fail "something is left in the plug-in folders: $left"
[ ! -e "$state/transaction.json" ] || fail "the journal is left behind"
kill -0 "$installer_pid" 2>/dev/null || fail "the program ended during the removal"

import -window "$window" "$artifacts/removed-view.png"

#-------------------------------------------------------------------------------
close_window
status=0
timeout 30 tail --pid="$installer_pid" -f /dev/null || fail "the program did not end after the close request"
wait "$installer_pid" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"

echo "uninstall window test passed; screenshots in $artifacts"
