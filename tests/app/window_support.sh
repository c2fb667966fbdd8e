# Shared by the window tests, sourced by them: failing with a reason, bounded
# waits, a private Xvfb display under openbox, the installer's window and
# comparisons of parts of it with the preview.
#
# Sourcing it makes work, the script's private folder, and pids, the processes
# to stop at its end (a stopped one is resumed first), both cleaned up on exit.

work=$(mktemp -d)
export work
pids=()

cleanup()
{
    for pid in "${pids[@]}"; do
        kill -CONT "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

# Waits up to the given seconds (30 unless told) for a command to succeed.
# The command runs in a new bash: functions and variables it uses are exported.
await()
{
    timeout "${2:-30}" bash -c "until $1; do sleep 0.05; done" || fail "timed out waiting for: $1"
}

# A display of our own: Xvfb picks a free number and reports it when ready.
# Each call starts another one and makes it the current DISPLAY.
start_display()
{
    local reported
    reported=$(mktemp -u "$work/display.XXXXXX")
    mkfifo "$reported"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$reported" 2>>"$work/xvfb.log" &
    pids+=($!)
    read -r -t 30 number <"$reported" || fail "Xvfb did not start"
    export DISPLAY=":$number"
    unset WAYLAND_DISPLAY

    openbox --sm-disable >>"$work/openbox.log" 2>&1 &
    pids+=($!)
    timeout 30 bash -c 'until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do sleep 0.05; done' \
        || fail "openbox did not take the display: $(cat "$work/openbox.log")"
}

# Packs Free 1.4.0 from sample bundles in $work/bundles (made first unless
# they are there) into $work/releases and serves it on the given port with
# $release_tool and $secret, logging to $work/service.log.
serve_free_release()
{
    if [ ! -d "$work/bundles" ]; then
        "$release_tool" sample --edition Free --version 1.4.0 --platform macos-universal --output "$work/bundles" \
            || fail "cannot make the sample bundles"
    fi
    mkdir -p "$work/releases"
    "$release_tool" pack --edition Free --version 1.4.0 --platform macos-universal \
        --bundles "$work/bundles" --output "$work/releases" >/dev/null || fail "cannot pack the release"

    "$release_tool" serve --port "$1" --secret "$secret" --releases "$work/releases" >"$work/service.log" 2>&1 &
    service_pid=$!
    pids+=($service_pid)
    await "grep -q '^Serving ' '$work/service.log' || ! kill -0 $service_pid"
    grep -q '^Serving ' "$work/service.log" || fail "the service did not start: $(cat "$work/service.log")"
}

# Renders $work/preview.png, starts the installer (installer_pid, its output
# in $work/installer.log) and waits for its window and for its startup check
# to have found the release: both buttons enabled, as in the preview.
start_installer()
{
    "$installer" "--preview=$work/preview.png" || fail "the preview failed"

    "$installer" >"$work/installer.log" 2>&1 &
    installer_pid=$!
    pids+=($installer_pid)
    await_installer_window

    await "grep -q '^POST /api/maravel/updates 200' '$work/service.log'"
    await "region_matches_preview $check_button && region_matches_preview $install_button"
}

# Waits for the one window named "Ondrel Installer" and for openbox to have
# taken it over (it frames it in one server grab); sets and exports window.
await_installer_window()
{
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Ondrel Installer$' | head -n 1) \
        || fail "no window named Ondrel Installer appeared"
    [ "$(xdotool search --onlyvisible --name '^Ondrel Installer$' | wc -l)" -eq 1 ] || fail "more than one window"
    await "xprop -id $window WM_STATE | grep -q Normal && xprop -id $window _NET_FRAME_EXTENTS | grep -q ="
    export window
}

# True when the rectangle x y width height of the view looks in the window
# exactly as in $work/preview.png, the view in its initial state with every
# control enabled. A control that is disabled, pressed, under the pointer or
# relabelled looks different.
region_matches_preview()
{
    local geometry="${3}x${4}+${1}+${2}"
    import -window "$window" "$work/shot.png" &&
        convert "$work/shot.png" -crop "$geometry" +repage "$work/shot-region.png" &&
        convert "$work/preview.png" -crop "$geometry" +repage "$work/preview-region.png" &&
        [ "$(compare -metric AE "$work/shot-region.png" "$work/preview-region.png" null: 2>&1)" = "0" ]
}
export -f region_matches_preview

# The view's controls as rectangles, for region_matches_preview.
check_button="28 345 230 40"
install_button="274 345 348 40"
save_log_button="28 514 210 30"
download_bar="28 289 474 6"
cancel_button="522 277 100 30"

# The focus outline lies just outside the focused control: the pixel three
# to the left of the control's middle has the outline's colour only then.
outline="5AA9FF"
export outline

# True when the control at the rectangle x y width height shows the outline.
outline_at()
{
    local x y w h
    read -r x y w h <<<"$1"
    import -window "$window" "$work/focus.png" &&
        [ "$(convert "$work/focus.png" -format "%[hex:p{$((x - 3)),$((y + h / 2))}]" info: | cut -c1-6)" = "$outline" ]
}
export -f outline_at

# Presses a key in the installer's window, as a user does.
press()
{
    xdotool key --window "$window" --clearmodifiers "$1"
}

# Closes the window as a user does, through the window manager.
close_window()
{
    xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
}
