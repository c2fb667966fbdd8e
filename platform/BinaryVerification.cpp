#include "../core/Internal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv
{
namespace
{
    constexpr int verifierTimeoutMs = 15000;
    constexpr int shownOutputCharacters = 200;

    // The verifier runs as a child with its standard output and standard error
    // on one pipe. juce::ChildProcess is not used: it reports a child killed by
    // a signal (a crashed verifier) as exit code 0, a passed signature.
    class Verifier final
    {
    public:
        // False when the process cannot be started.
        bool start (const juce::File& tool, const juce::File& bundle)
        {
            int pipeEnds[2];
            if (::pipe (pipeEnds) != 0)
                return false;

            readEnd = pipeEnds[0];
            const int writeEnd = pipeEnds[1];
            ::fcntl (readEnd, F_SETFD, FD_CLOEXEC);
            ::fcntl (writeEnd, F_SETFD, FD_CLOEXEC);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, writeEnd, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2 (&actions, writeEnd, STDERR_FILENO);

            const std::string program = tool.getFullPathName().toStdString();
            const std::string target = bundle.getFullPathName().toStdString();
            char* arguments[] = { const_cast<char*> (program.c_str()),
                                  const_cast<char*> ("--verify"),
                                  const_cast<char*> ("--strict"),
                                  const_cast<char*> (target.c_str()),
                                  nullptr };

            const auto spawned = ::posix_spawn (&child, program.c_str(), &actions, nullptr, arguments, environ);
            posix_spawn_file_actions_destroy (&actions);
            ::close (writeEnd);

            if (spawned != 0)
                child = 0;

            return spawned == 0;
        }

        // Reads the merged output to its end, keeping as much of its start as
        // the failure message can show.
        juce::MemoryBlock readOutput()
        {
            constexpr size_t kept = shownOutputCharacters * 4;
            juce::MemoryBlock output;
            char buffer[4096];

            for (;;)
            {
                const auto count = ::read (readEnd, buffer, sizeof (buffer));
                if (count < 0 && errno == EINTR)
                    continue;

                if (count <= 0)
                    break;

                if (output.getSize() < kept)
                    output.append (buffer, std::min ((size_t) count, kept - output.getSize()));
            }

            return output;
        }

        // True when the child exited by itself with status 0 within the time.
        bool succeeded (int timeoutMs)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            for (;;)
            {
                int status = 0;
                const auto result = ::waitpid (child, &status, WNOHANG);

                if (result == child)
                {
                    child = 0;
                    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
                }

                if (result < 0 && errno != EINTR)
                {
                    child = 0;
                    return false;
                }

                if (juce::Time::getMillisecondCounter() >= deadline)
                    return false;

                juce::Thread::sleep (2);
            }
        }

        ~Verifier()
        {
            // A verifier that outlived its time is not left behind.
            if (child > 0)
            {
                ::kill (child, SIGKILL);
                int status = 0;
                while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
                {
                }
            }

            if (readEnd >= 0)
                ::close (readEnd);
        }

        Verifier() = default;

    private:
        pid_t child = 0;
        int readEnd = -1;

        JUCE_DECLARE_NON_COPYABLE (Verifier)
    };

    // The first characters of the tool's output as text. Bytes that are not
    // well-formed UTF-8, and NUL, show as U+FFFD instead of reaching JUCE.
    juce::String firstCharacters (const juce::MemoryBlock& output, int count)
    {
        const auto* bytes = static_cast<const char*> (output.getData());
        const auto size = output.getSize();
        juce::String text;

        for (size_t i = 0; i < size && count > 0; --count)
        {
            const auto length = utf8SequenceLength (bytes + i, size - i);

            if (length == 0 || bytes[i] == 0)
            {
                text << juce::String::charToString ((juce::juce_wchar) 0xfffd);
                ++i;
            }
            else
            {
                text << juce::String::fromUTF8 (bytes + i, (int) length);
                i += length;
            }
        }

        return text;
    }

    bool runnable (const juce::File& tool)
    {
        struct stat status;
        const auto path = tool.getFullPathName().toRawUTF8();
        return ::stat (path, &status) == 0 && S_ISREG (status.st_mode) && ::access (path, X_OK) == 0;
    }

    // A field that does not lie wholly within the bytes read reads as 0.
    juce::uint64 bigEndian (const juce::MemoryBlock& bytes, juce::uint64 offset, juce::uint64 width)
    {
        if (offset + width > bytes.getSize())
            return 0;

        juce::uint64 value = 0;

        for (juce::uint64 i = 0; i < width; ++i)
            value = (value << 8) | (juce::uint8) bytes[(size_t) (offset + i)];

        return value;
    }

    void checkArchitectures (const juce::File& executable)
    {
        juce::FileInputStream stream (executable);
        require (stream.openedOk(), "Cannot read plugin architecture.");

        const auto fileLength = (juce::uint64) stream.getTotalLength();
        // Only the fat header and its entries: at most 8 + 8 * 32 bytes.
        juce::MemoryBlock header;
        stream.readIntoMemoryBlock (header, 8 + 8 * 32);

        const auto magic = bigEndian (header, 0, 4);
        require (magic == 0xcafebabe || magic == 0xcafebabf, "Plugin is not a universal Mach-O bundle.");

        const auto count = bigEndian (header, 4, 4);
        require (count >= 2 && count <= 8, "Invalid universal architecture count.");

        const bool wide = magic == 0xcafebabf;
        const juce::uint64 entrySize = wide ? 32 : 20;
        const auto headerEnd = 8 + count * entrySize;
        bool intel = false, appleSilicon = false;

        for (juce::uint64 i = 0; i < count; ++i)
        {
            const auto entry = 8 + i * entrySize;
            const auto cpuType = bigEndian (header, entry, 4);
            const auto offset = wide ? bigEndian (header, entry + 8, 8) : bigEndian (header, entry + 8, 4);
            const auto size = wide ? bigEndian (header, entry + 16, 8) : bigEndian (header, entry + 12, 4);

            // offset + size <= fileLength, without the sum overflowing.
            require (offset >= headerEnd && size >= 32 && offset <= fileLength && size <= fileLength - offset,
                     "Invalid universal executable slice.");

            intel = intel || cpuType == 0x01000007;
            appleSilicon = appleSilicon || cpuType == 0x0100000c;
        }

        require (intel && appleSilicon, "Plugin is not Intel + Apple Silicon universal.");
    }
} // namespace

void verifyBinary (const juce::File& bundle)
{
    const auto executable = bundle.getChildFile ("Contents").getChildFile ("MacOS").getChildFile (bundle.getFileNameWithoutExtension());
    require (executable.existsAsFile(), "Plugin executable missing.");

    // Read and write bits kept, execute for everyone; set-ID and sticky bits go.
    struct stat status;
    const auto path = executable.getFullPathName().toRawUTF8();
    if (::stat (path, &status) == 0)
        (void) ::chmod (path, (status.st_mode & 0666) | 0111);

    const auto tool = codesignTool();
    Verifier verifier;
    require (runnable (tool) && verifier.start (tool, bundle), "Cannot verify plugin code signature.");

    const auto output = verifier.readOutput();
    require (verifier.succeeded (verifierTimeoutMs), "Plugin code signature failed: " + firstCharacters (output, shownOutputCharacters));

    checkArchitectures (executable);
}
} // namespace qv
