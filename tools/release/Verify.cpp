// verify --package <file> --feed <file> --edition Free|Premium
//        --platform macos-universal|windows-x64 [--ignore-expiry]
//
// Runs exactly the installer's checks on a release before it is published:
// verifyFeed on the feed with the public key built into this tool (the
// installer's own), then extract with every bundle's binary verified, in a
// temporary folder that is always removed. Prints one line naming the release
// and what it holds, exit status 0; or the installer's refusal, word for word,
// exit status 1. --ignore-expiry skips the feed's two-hour window, as the
// installer does for its receipts.

#include "Arguments.h"
#include "Commands.h"
#include "Files.h"
#include "Installable.h"

#include <iostream>

int verifyCommand (const juce::StringArray& args)
{
    try
    {
        const Arguments arguments (args, { "--package", "--feed", "--edition", "--platform" }, { "--ignore-expiry" });
        const auto packageFile = arguments.file ("--package");
        const auto feedFile = arguments.file ("--feed");
        const auto edition = arguments.required ("--edition");
        const auto platform = arguments.required ("--platform");

        // A little over the installer's limits, so that its own checks refuse
        // what is too large, with its own messages.
        const auto feedBytes = readRegularFile (feedFile, 1 << 20);
        const auto package = readRegularFile (packageFile, largestPackage + 1);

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
