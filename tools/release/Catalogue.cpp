/*
 * Finds release packages in a folder by file name, ranks them for one edition and platform, and
 * signs feeds for them. CheckedPackages opens a package as a regular file, refuses it if it has
 * other hard links or is the secret key's file, then checks it by signing a short-lived feed for
 * its SHA-256 and passing that feed with the bytes to verifyRelease. Results are cached under the
 * mutex by device, inode, size and modification and change times, so a file is hashed again only
 * once one of these changes. A failed check is cached as an empty hash, so offer refuses that file
 * from then on, while checkAll throws at the first bad package.
 */
#include "Catalogue.h"

#include "Installable.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sys/stat.h>

namespace
{
// The secret key's file, which no package may ever be: a hard link to it has
// its device and inode, and a regular file with one link cannot be another
// name of anything.
bool offerable (const struct stat& status, const FileIdentity& key)
{
    // A file with st_nlink of 2 is refused even when neither name is the key; the device and inode
    // test catches the key file's own name.
    return S_ISREG (status.st_mode) && status.st_nlink == 1 && ! (status.st_dev == key.device && status.st_ino == key.inode);
}
} // namespace

std::vector<Package> packagesIn (const juce::File& folder)
{
    // For Ondrel-Maravel-Free-1.2.0-Windows-x64-STABLE.zip, group 1 is Free, group 2 is 1.2.0
    // (kept only if releaseVersion accepts it) and group 3 maps to windows-x64.
    static const std::regex name ("Ondrel-Maravel-(Free|Premium)-(.+)-(macOS-Universal|Windows-x64)-(STABLE|BETA)\\.zip");

    std::vector<Package> packages;

    for (const auto& entry : std::filesystem::directory_iterator (folder.getFullPathName().toStdString()))
    {
        std::smatch parts;
        const auto fileName = entry.path().filename().string();
        if (! std::regex_match (fileName, parts, name) || ! ondrel::releaseVersion (parts[2].str()))
            continue;

        qv::Release release;
        release.edition = parts[1].str();
        release.version = parts[2].str();
        release.platform = parts[3].str() == "macOS-Universal" ? "macos-universal" : "windows-x64";

        // A stable version in a -BETA file, or the reverse, is not a release.
        if (release.filename().toStdString() == fileName)
            packages.push_back ({ release, folder.getChildFile (release.filename()) });
    }

    return packages;
}

std::vector<Package> candidates (const std::vector<Package>& packages, const juce::String& edition, const juce::String& platform, bool beta)
{
    std::vector<Package> found;

    for (const auto& package : packages)
    {
        const auto& release = package.release;
        // Stable releases always match; beta ones only when beta is true.
        if (release.edition == edition && release.platform == platform && (! release.isBeta() || beta))
            found.push_back (package);
    }

    // Newest version first; std::sort is not stable, so packages with equal versions may come in
    // any order.
    std::sort (found.begin(), found.end(), [] (const Package& a, const Package& b) {
        return qv::compareVersions (a.release.version, b.release.version) > 0;
    });
    return found;
}

juce::String productOf (const juce::String& edition)
{
    // "Free" gives "maravel-free".
    return "maravel-" + edition.toLowerCase();
}

juce::String platformForWord (const std::string& word)
{
    if (word == "mac")
        return "macos-universal";
    if (word == "windows")
        return "windows-x64";
    return {};
}

std::string wordForPlatform (const juce::String& platform)
{
    // Any platform other than macos-universal, including an empty one, gives "windows".
    return platform == "macos-universal" ? "mac" : "windows";
}

std::string feedFor (const qv::Release& release, const juce::String& sha256, const SecretKey& key, juce::int64 expires)
{
    FeedFields fields;
    fields.version = release.version;
    fields.sha256 = sha256;
    fields.product = productOf (release.edition);
    fields.platform = release.platform;
    fields.expires = expires;
    return signedFeed (fields, key);
}

FileIdentity identityOf (const juce::File& file)
{
    struct stat status;
    // stat follows a symbolic link, so the identity is that of the file it points to.
    if (::stat (file.getFullPathName().toRawUTF8(), &status) != 0)
        throw std::runtime_error (("cannot read " + file.getFullPathName() + ": " + systemError (errno)).toStdString());
    return { status.st_dev, status.st_ino };
}

CheckedPackages::CheckedPackages (const SecretKey& keyToUse, FileIdentity keyFileToUse, std::string verbToUse)
    : key (keyToUse)
    , keyFile (keyFileToUse)
    , verb (std::move (verbToUse))
{
}

OpenFile CheckedPackages::open (const Package& package) const
{
    try
    {
        // Any failure here or from offerable is thrown again, prefixed with the verb and file
        // name.
        auto opened = openRegularFile (package.file, largestPackage);
        if (! offerable (opened.status, keyFile))
            throw std::runtime_error ((package.file.getFullPathName() + " has other names or is the secret key").toStdString());
        return opened;
    }
    catch (const std::exception& failure)
    {
        throw std::runtime_error ("will not " + verb + " " + package.file.getFileName().toStdString() + ": " + failure.what());
    }
}

juce::String CheckedPackages::check (const Package& package, const OpenFile& opened) const
{
    try
    {
        const auto bytes = readWhole (opened, package.file);
        const auto sha256 = sha256Hex (bytes.getData(), bytes.getSize());
        // The feed expires an hour from now, in seconds, and is only built to run verifyRelease on
        // the package's bytes.
        const auto feed = feedFor (package.release, sha256, key, juce::Time::currentTimeMillis() / 1000 + 3600);
        PackageContents contents;
        verifyRelease (juce::String::fromUTF8 (feed.data(), (int) feed.size()), bytes, package.release.edition, package.release.platform, true,
                       key.publicKeyHex(), contents);
        return sha256;
    }
    catch (const std::exception& failure)
    {
        throw std::runtime_error ("will not " + verb + " " + package.file.getFileName().toStdString() + ": " + failure.what());
    }
}

std::optional<std::pair<OpenFile, juce::String>> CheckedPackages::offer (const Package& package)
{
    try
    {
        auto opened = open (package);
        const auto identity = contentIdentity (opened.status);

        {
            const std::lock_guard<std::mutex> lock (mutex);
            // The lock is not held during check, so two threads may check the same new file at
            // once; the later store overwrites the earlier.
            if (const auto known = checked.find (identity); known != checked.end())
            {
                if (known->second.isEmpty())
                    return {};
                return std::make_pair (std::move (opened), known->second);
            }
        }

        juce::String sha256;
        try
        {
            sha256 = check (package, opened);
        }
        catch (const std::exception& failure)
        {
            std::cerr << "ondrel-release " << verb << ": " << failure.what() << std::endl;
        }

        const std::lock_guard<std::mutex> lock (mutex);
        // An empty hash records a failed check, so later offers return nothing without reading the
        // file again.
        checked[identity] = sha256;
        if (sha256.isEmpty())
            return {};
        return std::make_pair (std::move (opened), sha256);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

void CheckedPackages::checkAll (const juce::File& folder)
{
    for (const auto& package : packagesIn (folder))
    {
        // Unlike offer, any failure here leaves checkAll at once.
        const auto opened = open (package);
        const auto sha256 = check (package, opened);
        const std::lock_guard<std::mutex> lock (mutex);
        checked[contentIdentity (opened.status)] = sha256;
    }
}

// A file's content is the same while these are.
CheckedPackages::Identity CheckedPackages::contentIdentity (const struct stat& st)
{
#if defined(__APPLE__)
    const auto& modified = st.st_mtimespec;
    const auto& changed = st.st_ctimespec;
#else
    const auto& modified = st.st_mtim;
    const auto& changed = st.st_ctim;
#endif
    // A write changes the modification time and a metadata change the change time, so either one
    // gives a new identity.
    return { st.st_dev, st.st_ino, st.st_size, modified.tv_sec, modified.tv_nsec, changed.tv_sec, changed.tv_nsec };
}
