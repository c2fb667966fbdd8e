#!/usr/bin/env bash
# Opens the real installer window on a private Xvfb display under openbox and
# checks what the user gets: one window titled "Ondrel Installer", 650 by 570,
# centred, offering only a close button, not resizable by the window manager,
# showing what the preview shows; a second start exits at once; closing the
# idle window ends the program with status 0.
#
# Usage: window_test.sh <ondrel-installer> <artifact folder>
# Leaves the screenshots window.png (whole screen) and view.png in the folder.
set -euo pipefail

installer=$1
artifacts=$2
mkdir -p "$artifacts"

source "$(dirname "$0")/window_support.sh"

#-------------------------------------------------------------------------------
start_display

export HOME="$work/home"
mkdir -p "$HOME"

# The preview, for comparing with the window later.
"$installer" "--preview=$work/preview.png" || fail "the preview failed"
[ -s "$work/preview.png" ] || fail "the preview wrote no file"

#-------------------------------------------------------------------------------
"$installer" >"$work/installer.log" 2>&1 &
installer_pid=$!
pids+=($installer_pid)

await_installer_window

geometry()
{
    xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
                                  /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }'
}

read -r x y width height < <(geometry)
[ "$width" -eq 650 ] && [ "$height" -eq 570 ] || fail "content is ${width}x${height}, not 650x570"

# Centred: the content sits where the centred frame puts it, so it may be off
# the exact centre by at most the frame's size.
read -r screen_width screen_height < <(xwininfo -root | awk '/Width:/ { w = $NF } /Height:/ { h = $NF } END { print w, h }')
read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
dx=$((x - (screen_width - 650) / 2))
dy=$((y - (screen_height - 570) / 2))
[ "${dx#-}" -le $((left + right)) ] && [ "${dy#-}" -le $((top + bottom)) ] \
    || fail "window at $x,$y is not centred on ${screen_width}x${screen_height}"

# What the program asks for (Motif hints: flags, functions, decorations)...
read -r _ functions decorations _ < <(xprop -id "$window" _MOTIF_WM_HINTS | sed 's/.*= //; s/,//g')
[ $((functions)) -eq $((0x04 | 0x20)) ] || fail "window functions $functions are not exactly move and close"
[ $((decorations & (0x20 | 0x40))) -eq 0 ] || fail "window decorations $decorations include minimise or maximise"

# ...and what the window manager grants the user.
actions=$(xprop -id "$window" _NET_WM_ALLOWED_ACTIONS)
grep -q _NET_WM_ACTION_CLOSE <<<"$actions" || fail "the window cannot be closed: $actions"
if grep -Eq '_NET_WM_ACTION_(RESIZE|MAXIMIZE_HORZ|MAXIMIZE_VERT)' <<<"$actions"; then
    fail "the window manager lets the user resize or maximise: $actions"
fi

# The window shows what the preview shows, once it has painted itself. Only
# the header block is compared: the rest changes once the startup check runs.
convert "$work/preview.png" -crop 650x200+0+0 +repage "$work/preview-header.png"
header_matches()
{
    import -window "$window" "$artifacts/view.png" &&
        convert "$artifacts/view.png" -crop 650x200+0+0 +repage "$work/window-header.png" &&
        [ "$(compare -metric AE "$work/window-header.png" "$work/preview-header.png" null: 2>&1)" = "0" ]
}
export -f header_matches
export artifacts
await header_matches
import -window root "$artifacts/window.png"

# A second start, preview or not, ends at once and writes nothing.
timeout 30 "$installer" "--preview=$work/second.png" || fail "the second start failed or hung"
[ ! -e "$work/second.png" ] || fail "a second instance wrote a preview"

#-------------------------------------------------------------------------------
# Closing the idle window through the window manager quits the program. The
# startup check has ended once "Check for updates" is enabled again.
await "region_matches_preview $check_button"
close_window
status=0
timeout 30 tail --pid="$installer_pid" -f /dev/null || fail "the program did not end after the close request"
wait "$installer_pid" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"

echo "window test passed; screenshots in $artifacts"
