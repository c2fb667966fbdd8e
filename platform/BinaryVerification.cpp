#include "../core/Internal.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace qv
{
namespace
{
    constexpr int shownOutputCharacters = 200;

    constexpr const char* cannotVerify = "Cannot verify plugin code signature.";

    // The system's reason as it ends a line: "no such file or directory".
    juce::String reasonOf (int errorNumber)
    {
        const auto reason = juce::String (std::error_code (errorNumber != 0 ? errorNumber : EIO, std::generic_category()).message());
        return reason.substring (0, 1).toLowerCase() + reason.substring (1);
    }

    // A verifier that cannot be run is refused in two lines: the sentence,
    // then the path tried and why, so the person sees which tool is missing.
    [[noreturn]] void cannotRun (const juce::File& tool, const juce::String& reason)
    {
        throw Failure (juce::String (cannotVerify) + "\n" + tool.getFullPathName() + ": " + reason);
    }

    void requireRunnable (const juce::File& tool)
    {
        struct stat status;
        const auto path = tool.getFullPathName().toRawUTF8();

        if (::stat (path, &status) != 0)
            cannotRun (tool, reasonOf (errno));

        if (! S_ISREG (status.st_mode))
            cannotRun (tool, "not a file");

        if (::access (path, X_OK) != 0)
            cannotRun (tool, errno == EACCES ? juce::String ("not executable") : reasonOf (errno));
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
    requireRunnable (tool);

    // A verifier killed by a signal (a crash) or past its time has accepted nothing.
    const auto verifier = runChild (tool, { "--verify", "--strict", bundle.getFullPathName() },
                                    shownOutputCharacters * 4, timeLimits().codeSignature);
    if (! verifier.started)
        cannotRun (tool, reasonOf (verifier.startError));
    require (! verifier.timedOut, "Plugin code signature failed: timed out");

    if (! verifier.succeeded)
    {
        const auto output = textOfOutput (verifier.output, shownOutputCharacters);

        // A verifier that died says nothing of why; the signal does.
        if (verifier.signal != 0)
        {
            const auto signal = "killed by signal " + juce::String (verifier.signal);
            throw Failure ("Plugin code signature failed: " + signal + (output.isEmpty() ? juce::String() : "\n" + output));
        }

        throw Failure ("Plugin code signature failed: " + output);
    }

    checkArchitectures (executable);
}

void verifyBundles (const juce::Array<juce::File>& bundles)
{
    // Each verifier has its own time, as one at a time; a failure is the
    // first bundle's in order, whichever verifier refused first.
    forEachInParallel ((size_t) bundles.size(), [&bundles] (size_t i) { verifyBinary (bundles.getReference ((int) i)); });
}
} // namespace qv
