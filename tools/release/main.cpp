/*
 * Runs the release tool by looking up the first argument in a table of subcommands and passing the
 * remaining arguments to the matching handler, whose return value becomes the exit code. Each
 * entry pairs a name with its handler and usage line. A missing or unrecognised command prints
 * every usage line and exits with 2.
 */
#include "Commands.h"

#include <iostream>

namespace
{
struct Command
{
    const char* name;
    // Receives only the arguments after the command name and returns the exit code.
    int (*run) (const juce::StringArray&);
    const char* usage;
};

// Entries print in this order in the usage message.
const Command commands[] = {
    { "keygen", keygenCommand, "keygen --secret <file> : write a new key pair (<file>, mode 0600, and <file>.pub), print the public key" },
    { "sign", signCommand, "sign --secret <file> --version V --sha256 H --product maravel-free|maravel-premium --platform macos-universal|windows-x64 --expires <unix seconds> [--output <new file>] : write a signed release feed" },
    { "serve", serveCommand, "serve [--port 8765] --secret <file> --releases <folder> [--beta] : run the development update service on 127.0.0.1, serving the packages in <folder> named as the installer names them" },
    { "publish", publishCommand, "publish --releases <folder> --secret <file> --out <tree> [--beta] [--expires-in 90] [--prune] : write the releases as a static tree of packages, routes and signed feeds for a web server\n"
                                 "  publish --check <tree> --within <minutes> : exit 1 naming each feed of the tree that expires within that time" },
    { "pack", packCommand, "pack --edition Free|Premium --version V --platform macos-universal|windows-x64 --bundles <folder> --output <folder or new file> : build a release package, prove it installs, print its SHA-256" },
    { "verify", verifyCommand, "verify --package <file> --feed <file> --edition Free|Premium --platform macos-universal|windows-x64 [--ignore-expiry] : run the installer's checks on a release" },
    { "seal", sealCommand, "seal <bundle> : write a bundle's resource seal" },
    { "sample", sampleCommand, "sample ... : generate sample plug-in bundles" },
};

// Writes to standard error and returns 2, the exit code for a bad invocation.
int usage()
{
    std::cerr << "usage: ondrel-release <command> [arguments]\n";
    for (const auto& command : commands)
        std::cerr << "  " << command.usage << "\n";
    return 2;
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc < 2)
        return usage();

    // Starts at index 2 so neither the program name nor the command name reaches the handler; for
    // example, "sign --version 1" passes two arguments.
    juce::StringArray args;
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // The comparison is exact and case-sensitive.
    for (const auto& command : commands)
        if (juce::String (argv[1]) == command.name)
            return command.run (args);

    return usage();
}
