// extract, without the executable checks, on any bytes as the package of
// Free 1.4.0 for macOS whose hash the release names. Whatever it does:
//   - it writes nothing outside its staging folder, and in it only folders
//     and regular files (no link, no device, pipe or socket), and files only
//     inside the expected bundles (and "signed-release.json");
//   - it refuses only with a listed message;
//   - when it succeeds, each staged file equals its archive entry, has the
//     hash its checksum record names and the entry's execute bits, every
//     record inside a bundle has its file, every bundle holds a file, and
//     "signed-release.json" is the feed.

#include "FuzzSupport.h"

#include <package/Packages.h>

#include <openssl/evp.h>

#include <set>

namespace
{
namespace fs = std::filesystem;

const qv::Release& release()
{
    static const auto free = packages::freeRelease();
    return free;
}

const std::vector<std::string>& expectedBundles()
{
    static const std::vector<std::string> bundles { "VST3/Maravel Free.vst3/", "VST3/Tessaly.vst3/",
                                                    "AU/Maravel Free.component/", "AU/Tessaly.component/" };
    return bundles;
}

bool insideBundle (const std::string& relativePath)
{
    for (const auto& bundle : expectedBundles())
        if (relativePath.compare (0, bundle.size(), bundle) == 0)
            return true;

    return false;
}

bool listedMessage (const std::string& message)
{
    return fuzzing::listed (message,
                            { "Downloaded package hash does not match the signed release.",
                              "Staging directory already exists.",
                              "Cannot create staging directory.",
                              "Invalid archive entry count.",
                              "Unsafe archive path.",
                              "Unsupported archive file type.",
                              "Duplicate archive path.",
                              "Unexpected archive root.",
                              "Invalid expanded size.",
                              "Archive expands beyond the limit.",
                              "Missing release manifest.",
                              "Archive metadata too large.",
                              "Cannot read archive entry.",
                              "Truncated archive metadata.",
                              "Invalid service metadata.",
                              "Archive manifest does not match the signed release.",
                              "Invalid bundle checksum record.",
                              "Invalid bundle checksum path.",
                              "Unexpected bundle file.",
                              "Cannot decompress bundle.",
                              "Truncated or oversized bundle file.",
                              "Bundle checksum failed.",
                              "Missing bundle file.",
                              "Missing plugin bundle.",
                              "Cannot write installer state." },
                            { "Cannot write installer state.\n", "Cannot create bundle directory.\r\n", "Cannot stage bundle.\r\n",
                              "Cannot write staged bundle.\r\n", "A destination contains a symbolic link: ",
                              "Cannot read " });
}

std::string entryBytes (juce::ZipFile& archive, const std::string& name)
{
    const auto index = archive.getIndexOfFileName (fuzzing::juceText (name));
    fuzzing::check (index >= 0, "a staged file has its archive entry", name);

    std::unique_ptr<juce::InputStream> stream (archive.createStreamForEntry (index));
    fuzzing::check (stream != nullptr, "a staged file's entry can be read", name);

    juce::MemoryBlock bytes;
    stream->readIntoMemoryBlock (bytes);
    return bytes.getSize() == 0 ? std::string() : std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
}

// The checksum list read here on its own: path to hash, for every line that
// has the record's shape.
std::map<std::string, std::string> records (const std::string& list)
{
    std::map<std::string, std::string> result;
    size_t start = 0;

    while (start <= list.size())
    {
        auto end = list.find_first_of ("\r\n", start);
        if (end == std::string::npos)
            end = list.size();

        const auto line = list.substr (start, end - start);
        if (line.size() >= 67 && line[64] == ' ' && line[65] == ' ')
            result[line.substr (66)] = line.substr (0, 64);

        start = end + (list.compare (end, 2, "\r\n") == 0 ? 2 : 1);
    }

    return result;
}

std::string sha256 (const std::string& bytes)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest (bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
    return juce::String::toHexString (hash, (int) length, 0).toStdString();
}

void checkStaged (const juce::MemoryBlock& package, const fs::path& staging)
{
    juce::MemoryInputStream packageStream (package, false);
    juce::ZipFile archive (packageStream);

    const auto root = release().root().toStdString() + "/";
    const auto sums = records (entryBytes (archive, root + "BUNDLE-SHA256SUMS.txt"));
    std::set<std::string> bundlesWithFiles;
    std::set<std::string> staged;

    for (const auto& [path, node] : fuzzing::snapshot (staging))
    {
        if (node.kind != 'f')
            continue;

        if (path == "signed-release.json")
        {
            const auto feed = release().feed.replace ("\r\n", "\n").replace ("\n", "\r\n").toStdString();
            fuzzing::check (node.content == feed, "signed-release.json holds the release's feed");
            continue;
        }

        const auto content = entryBytes (archive, root + path);
        fuzzing::check (node.content == content, "a staged file equals its archive entry", path);

        const auto record = sums.find (path);
        fuzzing::check (record != sums.end() && record->second == sha256 (node.content),
                        "a staged file has the hash its checksum record names", path);

        const auto mode = (archive.getEntry (archive.getIndexOfFileName (fuzzing::juceText (root + path)))->externalFileAttributes >> 16) & 0111u;
        fuzzing::check (node.executable == (mode != 0), "a staged file is executable exactly when its entry is", path);

        staged.insert (path);
        for (const auto& bundle : expectedBundles())
            if (path.compare (0, bundle.size(), bundle) == 0)
                bundlesWithFiles.insert (bundle);
    }

    for (const auto& [path, hash] : sums)
        fuzzing::check (! insideBundle (path) || staged.count (path) != 0, "every record inside a bundle is staged", path);

    fuzzing::check (bundlesWithFiles.size() == expectedBundles().size(), "every expected bundle holds a file");
}

void writeSeeds (const fs::path& folder)
{
    const auto write = [&] (const std::string& name, const packages::Entries& entries)
    {
        const auto bytes = packages::zip (entries);
        fuzzing::writeSeed (folder, name, std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()));
    };

    // Small files keep the packages small, so most of each run goes to the
    // rules rather than to copying.
    auto valid = packages::validEntries (release());
    for (auto& entry : valid)
        if (entry.name.find ("Read Me") != std::string::npos)
            entry.content = "read me";
    packages::updateChecksums (valid, release());
    write ("package-valid", valid);

    // Stored, with files of a kilobyte: as in a real package, most bytes are
    // the files' own, so a changed byte of the archive is most often a
    // changed byte of a file.
    auto stored = valid;
    for (auto& entry : stored)
    {
        entry.deflate = false;
        if (entry.name.back() != '/' && entry.name.find ("/Contents/") != std::string::npos)
            entry.content.resize (1024, ' ');
    }
    packages::updateChecksums (stored, release());
    write ("package-stored", stored);

    // A read-me and its record outside the bundles, and a file without type.
    auto extra = stored;
    const auto root = release().root().toStdString() + "/";
    extra.push_back ({ root + "Read Me First.txt", "Thanks", 0 });
    packages::entry (extra, release(), "BUNDLE-SHA256SUMS.txt").content += sha256 ("Thanks") + "  Read Me First.txt\r\n";
    write ("package-extra", extra);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    return fuzzing::writeSeedsWhenAsked (argc, argv, writeSeeds);
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock package (data, size);
    auto packageRelease = release();
    packageRelease.sha256 = sha256 (fuzzing::text (data, size));

    const fuzzing::Sandbox sandbox;
    const auto staging = sandbox.path() / "stage-0123456789abcdef0123456789abcdef";

    const auto refused = fuzzing::refusal ([&]
    { qv::extract (package, packageRelease, juce::File (staging.string()), false); });

    if (refused)
        fuzzing::check (listedMessage (*refused), "extract refuses only with a listed message", *refused);

    const auto written = fuzzing::snapshot (sandbox.path());
    const auto stagingName = staging.filename().string();

    for (const auto& [path, node] : written)
    {
        fuzzing::check (path == stagingName || path.compare (0, stagingName.size() + 1, stagingName + "/") == 0,
                        "nothing is written outside the staging folder", path);
        fuzzing::check (node.kind == 'd' || node.kind == 'f', "only folders and regular files are staged", path);

        if (node.kind == 'f' && path != stagingName)
        {
            const auto relative = path.substr (stagingName.size() + 1);
            fuzzing::check (relative == "signed-release.json" || insideBundle (relative),
                            "files are staged only inside the expected bundles", relative);
        }
    }

    if (! refused)
        checkStaged (package, staging);

    return 0;
}
