#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Keeps one installer window per account, never one per machine. The running
// window listens on a Unix-domain socket in a folder of its account's own
// ($XDG_RUNTIME_DIR/ondrel-installer, else ~/.cache/ondrel-installer: a real
// folder this account owns and no one else can enter). A start connects to it
// first: when a window of the same account takes the request, that window
// comes forward and the start ends, its command line ignored. When nothing of
// this account answers there (no socket, one left by a crashed run, one that
// another account listens on), the start opens its own window and listens in
// that socket's place. Each side checks that the other runs as the same
// account, so another account's installer, or any file of another account's,
// never stops this account's window. Linux only: macOS brings a running
// application forward by itself.
class SecondStartListener final : private juce::Thread
{
public:
    // Asks this account's running window to come forward; when none takes the
    // request, listens in its place, and onSecondStart then runs on the
    // message thread once per later start. The asking and the listening are
    // one step under a lock in the account's folder, so two starts at once
    // never both listen. A folder or socket that cannot be made leaves the
    // listener idle: later starts then open windows of their own.
    explicit SecondStartListener (std::function<void()> onSecondStart);
    ~SecondStartListener() override;

    // True when a running window of this account took this start's request:
    // the start ends without a window of its own.
    bool broughtRunningWindowForward() const noexcept { return forwarded; }

    // Only the asking, for a start that opens no window (a preview). True when
    // a running window of this account took the request.
    static bool askRunningWindow();

private:
    void run() override;

    std::function<void()> onSecondStart;
    int listening = -1;
    juce::uint64 boundDevice = 0, boundInode = 0; // the socket this listener made
    bool forwarded = false;

    JUCE_DECLARE_NON_COPYABLE (SecondStartListener)
};
