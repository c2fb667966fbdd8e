// ondrel-codesign: the Linux stand-in for "codesign --verify --strict <bundle>".
// It accepts a bundle whose every file under Contents/ is listed in the
// resource seal with its SHA-256 and execute bit, whose every folder there is
// listed too, and of which nothing listed is missing. Silent with
// exit status 0 when the bundle verifies; otherwise one line on standard error,
// in the manner of the real tool, and exit status 1 (2 for a usage error).

#include "ResourceSeal.h"

#include <iostream>
#include <sys/stat.h>

namespace
{
namespace fs = std::filesystem;

constexpr juce::int64 maximumSealSize = 16 * 1024 * 1024;

// S_ISDIR or S_ISREG of the path itself, never of what a link points to.
bool isReal (const fs::path& path, bool folder)
{
    struct stat status;
    if (::lstat (path.c_str(), &status) != 0)
        return false;

    return folder ? S_ISDIR (status.st_mode) : S_ISREG (status.st_mode);
}

bool present (const fs::path& path)
{
    struct stat status;
    return ::lstat (path.c_str(), &status) == 0;
}

// The reason the bundle does not verify, or "" when it does.
std::string verify (const fs::path& bundle)
{
    if (! isReal (bundle, true))
        return present (bundle) ? "bundle format unrecognized, invalid, or unsuitable" : "No such file or directory";

    for (const auto& entry : fs::directory_iterator (bundle))
        if (entry.path().filename() != "Contents")
            return "unsealed contents present in the bundle root";

    const auto contents = bundle / "Contents";
    const auto seal = contents / resource_seal::sealPath;

    if (! present (seal))
        return "code object is not signed at all";

    if (! isReal (contents, true) || ! isReal (contents / "_CodeSignature", true) || ! isReal (seal, false)
        || fs::file_size (seal) > (std::uintmax_t) maximumSealSize)
        return "invalid resource directory (directory or signature have been modified)";

    const auto sealed = resource_seal::readSeal (juce::File (juce::String::fromUTF8 (seal.c_str())).loadFileAsString());
    if (! sealed)
        return "invalid resource directory (directory or signature have been modified)";

    const std::string invalid = "a sealed resource is missing or invalid";
    resource_seal::Seal found;

    try
    {
        found = resource_seal::contentsOf (bundle);
    }
    catch (const std::runtime_error& failure)
    {
        return invalid + " (" + failure.what() + ")";
    }

    for (const auto& [file, sealedFile] : found.files)
    {
        const auto listed = sealed->files.find (file);
        if (listed == sealed->files.end())
            return invalid + " (file added: " + (contents / file).string() + ")";

        if (! (listed->second == sealedFile))
            return invalid + " (file modified: " + (contents / file).string() + ")";
    }

    for (const auto& folder : found.folders)
        if (sealed->folders.count (folder) == 0)
            return invalid + " (file added: " + (contents / folder).string() + ")";

    for (const auto& [file, sealedFile] : sealed->files)
        if (found.files.count (file) == 0)
            return invalid + " (file missing: " + (contents / file).string() + ")";

    for (const auto& folder : sealed->folders)
        if (found.folders.count (folder) == 0)
            return invalid + " (file missing: " + (contents / folder).string() + ")";

    return {};
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 4 || std::string (argv[1]) != "--verify" || std::string (argv[2]) != "--strict")
    {
        std::cerr << "usage: ondrel-codesign --verify --strict <bundle>\n";
        return 2;
    }

    std::string reason;

    try
    {
        reason = verify (argv[3]);
    }
    catch (const std::exception& failure)
    {
        reason = failure.what();
    }

    if (reason.empty())
        return 0;

    std::cerr << argv[3] << ": " << reason << "\n";
    return 1;
}
