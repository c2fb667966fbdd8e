#include "../core/Internal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv
{
namespace
{
    using Clock = std::chrono::steady_clock;

    int millisecondsLeft (Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        return left > 0 ? (int) left : 0;
    }

    // Starts the program with its standard output and standard error on one
    // pipe; returns the child and the pipe's read end, or no child.
    pid_t spawn (const juce::File& program, const juce::StringArray& arguments, int& readEnd)
    {
        int pipeEnds[2];
        if (::pipe (pipeEnds) != 0)
            return 0;

        readEnd = pipeEnds[0];
        const int writeEnd = pipeEnds[1];
        ::fcntl (readEnd, F_SETFD, FD_CLOEXEC);
        ::fcntl (writeEnd, F_SETFD, FD_CLOEXEC);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, writeEnd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, writeEnd, STDERR_FILENO);

        std::vector<std::string> texts { program.getFullPathName().toStdString() };
        for (const auto& argument : arguments)
            texts.push_back (argument.toStdString());

        std::vector<char*> argv;
        for (auto& text : texts)
            argv.push_back (text.data());
        argv.push_back (nullptr);

        pid_t child = 0;
        const auto spawned = ::posix_spawn (&child, texts.front().c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        ::close (writeEnd);

        if (spawned == 0)
            return child;

        ::close (readEnd);
        readEnd = -1;
        return 0;
    }

    // Reads until the child closes its output or the deadline passes; true
    // when it closed it. Bytes beyond the limit are read and dropped.
    bool readOutput (int readEnd, Clock::time_point deadline, size_t outputLimit, ChildOutcome& outcome)
    {
        char buffer[4096];

        for (;;)
        {
            pollfd ready { readEnd, POLLIN, 0 };
            const auto polled = ::poll (&ready, 1, millisecondsLeft (deadline));
            if (polled < 0 && errno == EINTR)
                continue;

            if (polled <= 0)
                return false;

            const auto count = ::read (readEnd, buffer, sizeof (buffer));
            if (count < 0 && errno == EINTR)
                continue;

            if (count <= 0)
                return count == 0;

            const auto room = outputLimit - std::min (outputLimit, outcome.output.getSize());
            outcome.output.append (buffer, std::min ((size_t) count, room));
            outcome.outputCut = outcome.outputCut || (size_t) count > room;
        }
    }
} // namespace

ChildOutcome runChild (const juce::File& program, const juce::StringArray& arguments, size_t outputLimit, int timeoutMs)
{
    ChildOutcome outcome;
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    int readEnd = -1;
    const auto child = spawn (program, arguments, readEnd);
    if (child == 0)
        return outcome;

    outcome.started = true;
    const auto closed = readOutput (readEnd, deadline, outputLimit, outcome);
    ::close (readEnd);

    int status = 0;
    bool reaped = false;

    while (closed && ! reaped)
    {
        const auto result = ::waitpid (child, &status, WNOHANG);

        if (result == child)
        {
            reaped = true;
            outcome.succeeded = WIFEXITED (status) && WEXITSTATUS (status) == 0;
        }
        else if (result < 0 && errno != EINTR)
        {
            // Reaped elsewhere: its status is unknown, and its id may be reused.
            reaped = true;
        }
        else if (millisecondsLeft (deadline) == 0)
        {
            break;
        }
        else
        {
            juce::Thread::sleep (2);
        }
    }

    // A child that outlived its time is not left behind, and has not succeeded.
    if (! reaped)
    {
        ::kill (child, SIGKILL);
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }

    return outcome;
}

juce::String textOfOutput (const juce::MemoryBlock& output, int characters)
{
    const auto* bytes = static_cast<const char*> (output.getData());
    const auto size = output.getSize();
    std::string text;

    for (size_t i = 0; i < size && characters > 0; --characters)
    {
        const auto length = utf8SequenceLength (bytes + i, size - i);

        if (length == 0 || bytes[i] == 0)
        {
            text += "\xef\xbf\xbd";
            ++i;
        }
        else
        {
            text.append (bytes + i, length);
            i += length;
        }
    }

    return juce::String::fromUTF8 (text.data(), (int) text.size());
}
} // namespace qv
