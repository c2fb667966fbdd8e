#!/usr/bin/env bash
# Removing an edition from the keyboard alone, in the real window on a
# private Xvfb display under openbox: the installer installs Free from the
# maker's development service, then "Remove Maravel Free" appears at the
# bottom right. It asks first, naming what goes, in a dialog whose focused
# button shows an outline: the focus starts on "Cancel", and Escape and
# Return both leave everything as it is. Tab moves the focus to "Remove" and
# Space removes the bundles and the receipt; the button goes and the
# installed-version label reads as before the install.
#
# Usage: uninstall_window_test.sh <installer> <ondrel-release> <port> <secret key> <artifact folder>
# The installer must be built to ask the service on 127.0.0.1:<port>. Leaves
# the screenshots installed-view.png, confirmation.png (whole screen),
# confirmation-cancel.png and confirmation-remove.png (the dialog) and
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

# Focus starts on the edition box; two Tabs reach "Install / Update".
await "outline_at '28 205 220 34'" 10
press Tab
press Tab
await "outline_at '$install_button'" 10
press Return
await "[ -s '$state/free-release.json' ]" 120
await "region_matches_preview $check_button" 60
await "! region_matches_preview $remove_button"
label_looks_as_before_the_install && fail "the installed-version label did not change after the install"
import -window "$window" "$artifacts/installed-view.png"

# The confirmation is a window of its own, in front of the installer's: the
# active window, named like it.
other_window()
{
    xdotool search --onlyvisible --name '^Ondrel Installer$' 2>/dev/null | grep -vx "$window" | head -n 1
}
active_dialog()
{
    local active
    active=$(xdotool getactivewindow 2>/dev/null) && [ "$active" != "$window" ] &&
        [ "$(xdotool getwindowname "$active" 2>/dev/null)" = "Ondrel Installer" ] && echo "$active"
}
export -f other_window active_dialog

# Keys for the dialog go to the window that has the keyboard, the dialog.
press_in_dialog()
{
    xdotool key --clearmodifiers "$1"
}

# The focused button of the dialog is ringed in the focus outline's colour:
# the middle of the ring's pixels lies right of the dialog's middle when
# "Cancel" (the right button) has the focus, left of it for "Remove".
ring_side()
{
    local box width
    import -window "$confirmation" "$work/dialog.png" || return 1
    width=$(identify -format "%w" "$work/dialog.png")
    box=$(convert "$work/dialog.png" -alpha off -fill black +opaque "#$outline" -format "%@" info:)
    [[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || return 1
    [ "${BASH_REMATCH[1]}" -gt 20 ] && [ "${BASH_REMATCH[2]}" -gt 10 ] || return 1
    if [ $((BASH_REMATCH[3] + BASH_REMATCH[1] / 2)) -gt $((width / 2)) ]; then echo right; else echo left; fi
}
export -f ring_side

# "Remove Maravel Free" from the keyboard: Tab from "Install / Update" past
# "Save installer log" to it, and Space.
open_confirmation()
{
    await "outline_at '$remove_button'" 10
    # A real key press to the window that has the keyboard, as a person's:
    # one sent to the window right after a dialog closed can be lost.
    press_in_dialog space
    await '[ -n "$(active_dialog)" ]'
    confirmation=$(active_dialog)
    export confirmation
    await '[ "$(ring_side)" = right ]' 10
}

# Nothing removed, and the dialog gone: the focus is back on the remove button.
expect_nothing_removed()
{
    await "[ -z \"\$(other_window)\" ]"
    await "outline_at '$remove_button'" 10
    [ -s "$state/free-release.json" ] || fail "$1 removed the receipt"
    [ -d "$plugins/VST3/Maravel Free.vst3" ] || fail "$1 removed a bundle"
    ! region_matches_preview $remove_button || fail "the remove button went after $1"
    # Keys reach the installer only once the window manager has given the
    # keyboard back to its window.
    await '[ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ]' 10
}

#-------------------------------------------------------------------------------
press Tab
press Tab
open_confirmation
import -window root "$artifacts/confirmation.png"
import -window "$confirmation" "$artifacts/confirmation-cancel.png"

# Escape: the dialog goes and nothing changes.
press_in_dialog Escape
expect_nothing_removed Escape

# Return: the default is Cancel.
open_confirmation
press_in_dialog Return
expect_nothing_removed Return

# Tab to "Remove", whose ring shows, and Space: removed.
open_confirmation
press_in_dialog Tab
await '[ "$(ring_side)" = left ]' 10
import -window "$confirmation" "$artifacts/confirmation-remove.png"
press_in_dialog space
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
