#!/usr/bin/env bash
# One installer window per account, never one per machine: root and another
# account (uid 65534) on one machine, each with a display of its own, in a
# mount namespace with fresh /tmp and /var/tmp and no network.
# - Both windows open, whichever account started first; the other account has
#   even made the folder root's second-start socket once lived in (/tmp).
# - A second start of either account brings its own minimised window forward
#   and opens no second one.
# - A start that finds a socket left by a crashed run, or one that another
#   account listens on, opens a window, which later starts then reach.
#
# Usage: window_accounts_test.sh <installer> <artifact folder>
# Needs root (exits 77, skipped, otherwise). Leaves the screenshots
# root-display.png and other-display.png (both windows open) in the folder.
set -euo pipefail

installer=$1
artifacts=$2

if [ "$(id -u)" -ne 0 ]; then
    echo "needs root to act as a second account"
    exit 77
fi

if [ "${3:-}" != "--inside" ]; then
    exec unshare -m -n --propagation private bash "$0" "$installer" "$artifacts" --inside
fi

# The program, the shared functions and the artifact folder are opened before
# the fresh /tmp hides them: any of them may lie below /tmp.
exec 3<"$installer" 4<"$(dirname "$0")/window_support.sh"
mkdir -p "$artifacts"
cd "$artifacts"
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp

source /dev/fd/4
# A failure shows what each account's program said.
fail()
{
    echo "FAIL: $*" >&2
    for log in "$work/root.log" "$work/other.log"; do
        if [ -s "$log" ]; then
            echo "--- $log" >&2
            cat "$log" >&2
        fi
    done
    exit 1
}

cat <&3 >/tmp/installer
exec 3<&- 4<&-
chmod 755 /tmp/installer
installer=/tmp/installer

unset XDG_RUNTIME_DIR
mkdir -p /tmp/root /tmp/other
chown 65534:65534 /tmp/other

# Starts the program as root (root) or as the other account (other) on that
# account's display, in the background; sets started to its process id.
start_as()
{
    if [ "$1" = root ]; then
        DISPLAY=$root_display HOME=/tmp/root "$installer" >>"$work/root.log" 2>&1 &
    else
        DISPLAY=$other_display HOME=/tmp/other setpriv --reuid=65534 --regid=65534 --clear-groups \
            "$installer" >>"$work/other.log" 2>&1 &
    fi
    started=$!
    pids+=($started)
}

# Waits for the account's one window; sets window to it.
await_window_of()
{
    if [ "$1" = root ]; then DISPLAY=$root_display; else DISPLAY=$other_display; fi
    export DISPLAY
    await_installer_window
}

# A second start of the account while its window is minimised: the window
# comes back, and the start ends with status 0 without a window of its own.
second_start_brings_forward()
{
    await_window_of "$1"
    xdotool windowminimize --sync "$window"
    await "xprop -id $window WM_STATE | grep -q Iconic"
    start_as "$1"
    timeout 30 tail --pid="$started" -f /dev/null || fail "the second start of $1 did not end"
    wait "$started" || fail "the second start of $1 ended with status $?"
    await "xprop -id $window WM_STATE | grep -q Normal"
    [ "$(xdotool search --onlyvisible --name '^Ondrel Installer$' | wc -l)" -eq 1 ] || fail "$1 has more than one window"
}

# Closes the account's window and waits for its program to end with status 0.
close_window_of()
{
    await_window_of "$1"
    close_window
    timeout 30 tail --pid="$2" -f /dev/null || fail "the program of $1 did not end after the close request"
    wait "$2" || fail "the program of $1 ended with status $?"
}

#-------------------------------------------------------------------------------
start_display
root_display=$DISPLAY
start_display
other_display=$DISPLAY
echo "root on display $root_display, the other account on $other_display"

# The other account takes the names root's installer once used in the shared
# folders, then opens its window first.
setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 700 /tmp/ondrel-installer-0
start_as other
other_pid=$started
await_window_of other

start_as root
root_pid=$started
await_window_of root

DISPLAY=$root_display import -window root root-display.png
DISPLAY=$other_display import -window root other-display.png

second_start_brings_forward root
second_start_brings_forward other
close_window_of root "$root_pid"

#-------------------------------------------------------------------------------
# Whatever answers at root's socket when no window of root's listens there.
socket=/tmp/root/.cache/ondrel-installer/window.socket
[ -d "$(dirname "$socket")" ] || fail "no socket folder under root's home"

# A socket a crashed run left: nothing listens.
perl -MSocket -e 'socket (my $s, PF_UNIX, SOCK_STREAM, 0) or die; unlink $ARGV[0]; bind ($s, pack_sockaddr_un ($ARGV[0])) or die "$!"; listen ($s, 4) or die' "$socket"
[ -S "$socket" ] || fail "no stale socket made"
start_as root
root_pid=$started
await_window_of root
second_start_brings_forward root
close_window_of root "$root_pid"

# One another account listens on (made by root, listening as uid 65534).
mkfifo "$work/foreign-in" "$work/foreign-out"
perl -MSocket -e 'socket (my $s, PF_UNIX, SOCK_STREAM, 0) or die; unlink $ARGV[0]; bind ($s, pack_sockaddr_un ($ARGV[0])) or die "$!";
                  $> = 65534; listen ($s, 4) or die; print "listening\n"; close STDOUT; <STDIN>' "$socket" <"$work/foreign-in" >"$work/foreign-out" &
pids+=($!)
exec 5>"$work/foreign-in"
read -r -t 30 said <"$work/foreign-out" && [ "$said" = listening ] || fail "no foreign listener"
start_as root
root_pid=$started
await_window_of root
second_start_brings_forward root
close_window_of root "$root_pid"
exec 5>&-

close_window_of other "$other_pid"
echo "window accounts test passed; screenshots in $artifacts"
