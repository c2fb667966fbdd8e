#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Lets a second start of the program bring the running window forward. JUCE's
// own hand-over to the running instance does nothing on Linux, so the running
// program listens on a Unix-domain socket in a folder only its user can
// enter, and a second start connects to it and ends. Nothing is read from the
// connection: the second start's command line is ignored. Each side checks
// that the other runs as the same user. Linux only: macOS brings a running
// application forward by itself.
class SecondStartListener final : private juce::Thread
{
public:
    // Listens until destroyed; onSecondStart runs on the message thread once
    // per second start. A socket that cannot be made leaves the listener idle:
    // second starts then end silently, as they did before.
    explicit SecondStartListener (std::function<void()> onSecondStart);
    ~SecondStartListener() override;

    // A second start: asks the running program to come forward. True when a
    // program of this user's took the request.
    static bool askRunningInstance();

private:
    void run() override;

    std::function<void()> onSecondStart;
    int listening = -1;

    JUCE_DECLARE_NON_COPYABLE (SecondStartListener)
};
