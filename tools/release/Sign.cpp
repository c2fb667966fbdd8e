// sign --secret <file> --version V --sha256 H --product P --platform X
//      --expires <unix seconds> [--output <file>]
//
// Writes one signed release feed for the release, to the output file or to
// standard output. Refuses fields that no installer would accept, and checks
// the result with the installer's own verification before writing it.

#include "Arguments.h"
#include "Commands.h"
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

        const SecretKey key (arguments.file ("--secret"));
        const auto feed = signedFeed (fields, key);

        qv::verifyFeed (juce::String::fromUTF8 (feed.data(), (int) feed.size()),
                        editionOf (fields.product),
                        fields.platform,
                        0,
                        false,
                        key.publicKeyHex());

        if (! arguments.has ("--output"))
        {
            std::cout << feed << std::endl;
            return 0;
        }

        const auto output = arguments.file ("--output");
        if (! output.replaceWithText (juce::String::fromUTF8 (feed.data(), (int) feed.size()) + "\n", false, false, "\n"))
            throw std::runtime_error (("cannot write " + output.getFullPathName()).toStdString());

        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release sign: " << failure.what() << std::endl;
        return 1;
    }
}
