#!/usr/bin/env bash
# The real window on a private Xvfb display under openbox, used from the
# keyboard and started twice, as a user does:
# - focus starts on the first enabled control, which shows a focus outline;
#   Tab and Shift-Tab reach every enabled control, round and round;
# - Space and Return press the focused button, and focus comes back to it
#   once the task it started has completed;
# - a second start brings the minimised window forward, active, and ends.
#
# Usage: window_focus_test.sh <installer> <ondrel-release> <port> <secret key> <artifact folder>
# The installer must be built to ask the service on 127.0.0.1:<port>. Leaves
# the screenshots focus-<control>.png (the view) and second-start.png (whole
# screen) in the artifact folder.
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

serve_free_release "$port"
start_installer

#-------------------------------------------------------------------------------
declare -A controls=([edition]="28 205 220 34" [check]="$check_button" [install]="$install_button" [save]="$save_log_button")

# Exactly that control shows the outline.
await_focus()
{
    local name=$1 other
    await "outline_at '${controls[$name]}'" 10 || fail "no focus outline on $name"
    for other in "${!controls[@]}"; do
        [ "$other" = "$name" ] || ! outline_at "${controls[$other]}" || fail "$other shows the focus outline while $name has the focus"
    done
    cp "$work/focus.png" "$artifacts/focus-$name.png"
}

# Focus starts on the first enabled control.
await_focus edition

# Tab and Shift-Tab: every enabled control, in order, wrapping round.
for step in "Tab check" "Tab install" "Tab save" "Tab edition" "shift+Tab save" "shift+Tab install" "shift+Tab check"; do
    read -r key name <<<"$step"
    press "$key"
    await_focus "$name"
done

# Space and Return press the focused "Check for updates": each starts a
# lookup the service sees, which disables the button; once the lookup has
# completed, the button is enabled and focused again, looking as before.
crop() { convert "$1" -crop "$2" +repage "$3"; }
read -r x y w h <<<"$check_button"
check_geometry="$((w + 8))x$((h + 8))+$((x - 4))+$((y - 4))"
crop "$artifacts/focus-check.png" "$check_geometry" "$work/check-focused.png"
check_as_focused()
{
    import -window "$window" "$work/now.png" && crop "$work/now.png" "$check_geometry" "$work/now-check.png" &&
        [ "$(compare -metric AE "$work/now-check.png" "$work/check-focused.png" null: 2>&1)" = "0" ]
}
export -f crop check_as_focused
export check_geometry

for key in space Return; do
    lookups=$(grep -c '^POST /api/maravel/updates 200' "$work/service.log")
    press "$key"
    await "[ \$(grep -c '^POST /api/maravel/updates 200' '$work/service.log') -gt $lookups ]"
    await check_as_focused
    await_focus check
done

#-------------------------------------------------------------------------------
# A second start while the window is minimised brings it forward and ends.
xdotool windowminimize --sync "$window"
await "xprop -id $window WM_STATE | grep -q Iconic"

timeout 30 "$installer" || fail "the second start failed or hung"
await "xprop -id $window WM_STATE | grep -q Normal"
await "[ \"\$(xdotool getactivewindow 2>/dev/null)\" = $window ]"
await "region_matches_preview 0 0 650 100"
import -window root "$artifacts/second-start.png"
[ "$(xdotool search --onlyvisible --name '^Ondrel Installer$' | wc -l)" -eq 1 ] || fail "more than one window"

# Still the window it was: only move and close, nothing to resize or maximise.
read -r _ functions _ < <(xprop -id "$window" _MOTIF_WM_HINTS | sed 's/.*= //; s/,//g')
[ $((functions)) -eq $((0x04 | 0x20)) ] || fail "window functions $functions are not exactly move and close"
if xprop -id "$window" _NET_WM_ALLOWED_ACTIONS | grep -Eq '_NET_WM_ACTION_(RESIZE|MAXIMIZE_HORZ|MAXIMIZE_VERT)'; then
    fail "the window manager lets the user resize or maximise after the second start"
fi

# The window takes keys again where it left off.
press Tab
await_focus install

close_window
timeout 30 tail --pid="$installer_pid" -f /dev/null || fail "the program did not end after the close request"

echo "window focus test passed; screenshots in $artifacts"
