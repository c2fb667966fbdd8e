// sign --secret <file> --version V --sha256 H --product P --platform X
//      --expires <unix seconds> [--output <file>]
//
// Writes one signed release feed for the release, to the output file or to
// standard output. Refuses fields that no installer would accept, and checks
// the result with the installer's own verification before writing it. The
// output file must not exist yet (mode 0644 once written): nothing, the
// secret key least of all, is ever written over.

#include "Arguments.h"
#include "Commands.h"
#include "Files.h"
#include "Signing.h"

#include <core/Core.h>

#include <iostream>

int signCommand (const juce::StringArray& args)
{
    try
    {
        const Arguments arguments (args, { "--secret", "--version", "--sha256", "--product", "--platform", "--expires", "--output" });

        FeedFields fields;
        fields.version = arguments.required ("--version");
        fields.sha256 = arguments.required ("--sha256");
        fields.product = arguments.required ("--product");
        fields.platform = arguments.required ("--platform");

        const auto expires = arguments.required ("--expires");
        if (! qv::matches (expires, "-?[0-9]{1,18}"))
            throw std::runtime_error (("--expires must be a whole number of seconds since 1970: " + expires).toStdString());
        fields.expires = expires.getLargeIntValue();

        if (const auto problem = feedFieldsProblem (fields); problem.isNotEmpty())
            throw std::runtime_error (problem.toStdString());

        // Checked before the key is read, so that nothing is signed in vain.
        const auto output = arguments.has ("--output") ? arguments.file ("--output") : juce::File();
        if (output != juce::File() && pathTaken (output))
            throw std::runtime_error ((output.getFullPathName() + " already exists; it is never written over").toStdString());

        protectSecrets();
        const SecretKey key (arguments.file ("--secret"));
        if (! key.warning().empty())
            std::cerr << "ondrel-release sign: " << key.warning() << std::endl;

        const auto feed = signedFeed (fields, key);

        qv::verifyFeed (juce::String::fromUTF8 (feed.data(), (int) feed.size()),
                        editionOf (fields.product),
                        fields.platform,
                        0,
                        false,
                        key.publicKeyHex());

        if (output == juce::File())
            std::cout << feed << std::endl;
        else
            writeNewFile (output, (feed + "\n").data(), feed.size() + 1, 0644);

        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release sign: " << failure.what() << std::endl;
        return 1;
    }
}
