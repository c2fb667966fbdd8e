// verify --package <file> --feed <file> --edition Free|Premium
//        --platform macos-universal|windows-x64 [--ignore-expiry]
//
// Runs exactly the installer's checks on a release before it is published:
// verifyFeed on the feed with the public key built into this tool (the
// installer's own), then extract with every bundle's binary verified, in a
// temporary folder that is always removed. Prints one line naming the release
// and what it holds, exit status 0; or the installer's refusal, word for word,
// exit status 1 (a feed over 64 KiB or a package over 80 MiB, as the service
// client refuses them: "Service response exceeds the allowed size."). --ignore-expiry skips the feed's two-hour window, as the
// installer does for its receipts.

#include "Arguments.h"
#include "Commands.h"
#include "Files.h"
#include "Installable.h"

#include <iostream>
#include <limits>

namespace
{
// The installer's cap on a release check's answer.
constexpr juce::int64 largestFeed = 65536;

// The file's bytes, or the installer's refusal when it holds more than
// limit of them.
juce::MemoryBlock readWithin (const juce::File& file, juce::int64 limit)
{
    const auto opened = openRegularFile (file, std::numeric_limits<juce::int64>::max());
    if ((juce::int64) opened.status.st_size > limit)
        throw qv::Failure ("Service response exceeds the allowed size.");
    return readWhole (opened, file);
}
} // namespace

int verifyCommand (const juce::StringArray& args)
{
    try
    {
        const Arguments arguments (args, { "--package", "--feed", "--edition", "--platform" }, { "--ignore-expiry" });
        const auto packageFile = arguments.file ("--package");
        const auto feedFile = arguments.file ("--feed");
        const auto edition = arguments.required ("--edition");
        const auto platform = arguments.required ("--platform");

        // What the installer's service client would not take, refused in its
        // words before anything is read.
        const auto feedBytes = readWithin (feedFile, largestFeed);
        const auto package = readWithin (packageFile, largestPackage);

        PackageContents contents;
        const auto release = verifyRelease (juce::String::fromUTF8 (static_cast<const char*> (feedBytes.getData()), (int) feedBytes.getSize()),
                                            package,
                                            edition,
                                            platform,
                                            ! arguments.has ("--ignore-expiry"),
                                            qv::releasePublicKey(),
                                            contents);

        std::cout << packageFile.getFileName() << ": " << describe (release, contents) << std::endl;
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release verify: " << failure.what() << std::endl;
        return 1;
    }
}
