#include "../core/Internal.h"

#include <algorithm>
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

    // How long output is still read once the child itself has exited: what
    // it wrote is in the pipe already, so only a descendant that kept the
    // pipe open can make this wait matter.
    constexpr auto afterExit = std::chrono::milliseconds (50);
    constexpr auto mostAfterExit = std::chrono::milliseconds (1000);

    // A pipe whose ends close on exec from the moment they exist. Children
    // are started on several threads at once: one that inherited another's
    // pipe would hold that child's output open until it ended itself.
    bool closeOnExecPipe (int ends[2])
    {
#if defined(__APPLE__)
        // No pipe2 here. Between pipe and fcntl another thread may spawn, so
        // every spawn also passes POSIX_SPAWN_CLOEXEC_DEFAULT: a child gets
        // only the descriptors its file actions name.
        if (::pipe (ends) != 0)
            return false;

        ::fcntl (ends[0], F_SETFD, FD_CLOEXEC);
        ::fcntl (ends[1], F_SETFD, FD_CLOEXEC);
        return true;
#else
        return ::pipe2 (ends, O_CLOEXEC) == 0;
#endif
    }

    // Starts the program in a process group of its own, with its standard
    // output and standard error on one pipe; returns the child and the
    // pipe's read end, or no child.
    pid_t spawn (const juce::File& program, const juce::StringArray& arguments, int& readEnd)
    {
        int pipeEnds[2];
        if (! closeOnExecPipe (pipeEnds))
            return 0;

        readEnd = pipeEnds[0];
        const int writeEnd = pipeEnds[1];

        // dup2 leaves the copies open across exec; the pipe's own ends close.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, writeEnd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, writeEnd, STDERR_FILENO);

        // Its own group, so that whatever it starts can be killed with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        short flags = POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
        posix_spawn_file_actions_addinherit_np (&actions, STDIN_FILENO);
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        posix_spawnattr_setflags (&attributes, flags);
        posix_spawnattr_setpgroup (&attributes, 0);

        std::vector<std::string> texts { program.getFullPathName().toStdString() };
        for (const auto& argument : arguments)
            texts.push_back (argument.toStdString());

        std::vector<char*> argv;
        for (auto& text : texts)
            argv.push_back (text.data());
        argv.push_back (nullptr);

        pid_t child = 0;
        const auto spawned = ::posix_spawn (&child, texts.front().c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&actions);
        ::close (writeEnd);

        if (spawned == 0)
            return child;

        ::close (readEnd);
        readEnd = -1;
        errno = spawned;
        return 0;
    }

    // True once the child has exited (or cannot be waited for). It is left
    // unreaped, so its id, which names its process group, stays taken.
    bool exited (pid_t child)
    {
        siginfo_t info {};
        const auto result = ::waitid (P_PID, (id_t) child, &info, WEXITED | WNOHANG | WNOWAIT);
        return (result == 0 && info.si_pid == child) || (result < 0 && errno != EINTR);
    }

    // Reads until the child closes its output, shortly after the child has
    // exited when a descendant keeps the output open, or until the deadline.
    // Bytes beyond the limit are read and dropped.
    void readOutput (pid_t child, int readEnd, Clock::time_point deadline, size_t outputLimit, ChildOutcome& outcome)
    {
        char buffer[4096];
        auto stopAt = deadline;
        bool childExited = false;

        for (;;)
        {
            if (! childExited && exited (child))
            {
                childExited = true;
                stopAt = std::min (deadline, Clock::now() + mostAfterExit);
            }

            // While the child runs, its exit is looked for every few milliseconds.
            const auto wait = childExited ? std::min (millisecondsLeft (stopAt), (int) afterExit.count())
                                          : std::min (millisecondsLeft (stopAt), 10);
            pollfd ready { readEnd, POLLIN, 0 };
            const auto polled = ::poll (&ready, 1, wait);

            if (polled < 0 && errno == EINTR)
                continue;

            if (polled < 0 || (polled == 0 && (childExited || millisecondsLeft (stopAt) == 0)))
                return;

            if (polled == 0)
                continue;

            const auto count = ::read (readEnd, buffer, sizeof (buffer));
            if (count < 0 && errno == EINTR)
                continue;

            if (count <= 0)
                return;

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
    {
        outcome.startError = errno;
        return outcome;
    }

    outcome.started = true;
    readOutput (child, readEnd, deadline, outputLimit, outcome);
    ::close (readEnd);

    while (! exited (child) && millisecondsLeft (deadline) > 0)
        juce::Thread::sleep (2);

    outcome.timedOut = ! exited (child);

    // The whole group goes: the child if it outlived its time, and anything
    // it started that is still running. The child is not reaped yet, so its
    // group's id cannot have been reused.
    ::kill (-child, SIGKILL);

    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid (child, &status, 0)) < 0 && errno == EINTR)
    {
    }

    outcome.succeeded = ! outcome.timedOut && reaped == child && WIFEXITED (status) && WEXITSTATUS (status) == 0;
    outcome.signal = ! outcome.timedOut && reaped == child && WIFSIGNALED (status) ? WTERMSIG (status) : 0;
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
