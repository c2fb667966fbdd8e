/*
 * Builds zip packages for tests of qv::extract. Entry lists mirror a release layout: a root
 * folder, manifest.json, BUNDLE-SHA256SUMS.txt and the plugin bundles, made either synthetically
 * or from files on disk. The checksum file's content is kept in step with the bundle files. zip()
 * writes the entries through libzip, and declareSize and patchName then edit the resulting bytes
 * to make malformed archives. After adding, editing or removing bundle entries, call
 * updateChecksums again, or the checksum file goes stale.
 */
#include "Packages.h"

#include <support/TestSupport.h>

#include <juce_cryptography/juce_cryptography.h>
#include <zip.h>

#include <sys/stat.h>

namespace packages
{
namespace
{
    // Reads four bytes at p as an unsigned little-endian value; the caller must guarantee that
    // four bytes are readable.
    juce::uint32 littleEndian32 (const juce::uint8* p)
    {
        return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
    }

    // Scans byte by byte for the central directory signature, checking the 46-byte fixed header,
    // the name length at offsets 28–29 and the name bytes at offset 46. It returns the offset of
    // the first match; if none matches, it records a non-fatal test failure and returns 0.
    size_t centralRecord (const juce::MemoryBlock& archive, const std::string& name)
    {
        const auto* data = static_cast<const juce::uint8*> (archive.getData());

        for (size_t at = 0; at + 46 <= archive.getSize(); ++at)
        {
            if (littleEndian32 (data + at) != 0x02014b50)
                continue;

            const size_t nameLength = data[at + 28] | (data[at + 29] << 8);
            if (nameLength == name.size() && at + 46 + nameLength <= archive.getSize()
                && std::memcmp (data + at + 46, name.data(), nameLength) == 0)
                return at;
        }

        ADD_FAILURE() << "no central directory record for " << name;
        return 0;
    }

    // Every entry name starts with the release root followed by a slash.
    std::string top (const qv::Release& release) { return release.root().toStdString() + "/"; }

    bool insideBundles (const std::string& relativePath)
    {
        // Only paths under VST3/ or AU/ are listed in the checksum file.
        return relativePath.rfind ("VST3/", 0) == 0 || relativePath.rfind ("AU/", 0) == 0;
    }
} // namespace

qv::Release freeRelease()
{
    return { "1.4.0", "", "Free", "macos-universal", "{\"payload\":\"signed\"}\n" };
}

std::string manifestFor (const qv::Release& release)
{
    // "macos-universal" maps to "mac"; any other platform string becomes "windows".
    return "{\"publisher\": \"Ondrel\", \"edition\": \"" + release.edition.toStdString() + "\", \"version\": \""
           + release.version.toStdString() + "\", \"platform\": \""
           + (release.platform == "macos-universal" ? "mac" : "windows") + "\"}\n";
}

Entries validEntries (const qv::Release& release)
{
    const auto root = top (release);
    // The checksum entry starts empty and is filled by updateChecksums at the end; mode 040755
    // marks a directory.
    Entries entries { { root, {}, 040755 },
                      { root + "manifest.json", manifestFor (release) },
                      { root + "BUNDLE-SHA256SUMS.txt", {} } };

    // The bundles are named from bundle() and placement(); macOS adds matching AU components,
    // giving four bundles there and two elsewhere.
    std::vector<std::pair<std::string, std::string>> bundles {
        { "VST3/", release.bundle().toStdString() + ".vst3" },
        { "VST3/", release.placement().toStdString() + ".vst3" },
    };

    if (release.platform == "macos-universal")
    {
        bundles.push_back ({ "AU/", release.bundle().toStdString() + ".component" });
        bundles.push_back ({ "AU/", release.placement().toStdString() + ".component" });
    }

    for (const auto& [format, bundle] : bundles)
    {
        const auto folder = root + format + bundle + "/";
        // Strips the extension, so "X.vst3" gives "X", which is used for the plist text and the
        // executable's name.
        const auto name = bundle.substr (0, bundle.rfind ('.'));

        entries.push_back ({ folder, {}, 040755 });
        entries.push_back ({ folder + "Contents/", {}, 040755 });
        entries.push_back ({ folder + "Contents/Info.plist", "<plist>" + name + "</plist>\n" });
        entries.push_back ({ folder + "Contents/MacOS/", {}, 040755 });
        // 0100755 marks a regular executable file.
        entries.push_back ({ folder + "Contents/MacOS/" + name, "executable of " + name, 0100755 });
        entries.push_back ({ folder + "Contents/Resources/", {}, 040755 });
        entries.push_back ({ folder + "Contents/Resources/Read Me.txt", std::string (5000, 'r') + name, 0100644, false });
    }

    updateChecksums (entries, release);
    return entries;
}

Entries entriesOf (const juce::File& bundles, const qv::Release& release)
{
    const auto root = top (release);
    Entries entries { { root, {}, 040755 },
                      { root + "manifest.json", manifestFor (release) },
                      { root + "BUNDLE-SHA256SUMS.txt", {} } };

    // Lists recursively without following symlinks and sorts the result so entry order is
    // deterministic; a folder's path is a prefix of its children's, so it sorts before them.
    auto items = bundles.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no);
    items.sort();

    for (const auto& item : items)
    {
        const auto name = root + item.getRelativePathFrom (bundles).toStdString();

        if (item.isDirectory())
        {
            entries.push_back ({ name + "/", {}, 040755 });
            continue;
        }

        juce::MemoryBlock content;
        if (! item.loadFileAsData (content))
            throw std::runtime_error ("cannot read " + item.getFullPathName().toStdString());
        // status is zero-initialised and lstat's result is ignored, so a failed lstat yields
        // 0100644; any execute bit yields 0100755.
        struct stat status {};
        ::lstat (item.getFullPathName().toRawUTF8(), &status);
        entries.push_back ({ name, std::string (static_cast<const char*> (content.getData()), content.getSize()),
                             (status.st_mode & 0111) != 0 ? 0100755u : 0100644u });
    }

    updateChecksums (entries, release);
    return entries;
}

void updateChecksums (Entries& entries, const qv::Release& release)
{
    const auto root = top (release);
    std::string sums;

    for (const auto& e : entries)
    {
        // Skips entries outside the root and directory entries, which end in a slash.
        if (e.name.rfind (root, 0) != 0 || e.name.back() == '/')
            continue;

        const auto relative = e.name.substr (root.size());
        if (insideBundles (relative))
            sums += sha256 (e.content) + "  " + relative + "\n";
    }

    // Throws if the checksum entry was removed.
    entry (entries, release, "BUNDLE-SHA256SUMS.txt").content = sums;
}

Entry& entry (Entries& entries, const qv::Release& release, const std::string& relativePath)
{
    // Returns the first entry whose name is the root plus relativePath, and throws if none
    // matches.
    for (auto& e : entries)
        if (e.name == top (release) + relativePath)
            return e;

    throw std::runtime_error ("no entry " + relativePath);
}

void remove (Entries& entries, const qv::Release& release, const std::string& relativePath)
{
    const auto name = top (release) + relativePath;
    // Erases only the first match.
    const auto found = std::find_if (entries.begin(), entries.end(), [&] (const Entry& e) { return e.name == name; });
    if (found == entries.end())
        throw std::runtime_error ("no entry " + relativePath);

    entries.erase (found);
}

juce::MemoryBlock zip (const Entries& entries)
{
    testing_support::TemporaryFolder folder;
    const auto file = folder.child ("package.zip").getFullPathName();

    int error = 0;
    auto* archive = zip_open (file.toRawUTF8(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        throw std::runtime_error ("zip_open failed");

    for (const auto& e : entries)
    {
        // With freep set to 0 the buffer is not owned by libzip, so the entries' strings must stay
        // alive until zip_close, which reads them.
        auto* source = zip_source_buffer (archive, e.content.data(), e.content.size(), 0);
        // ZIP_FL_ENC_RAW stores the name bytes without encoding checks or conversion.
        const auto index = zip_file_add (archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0)
            throw std::runtime_error ("zip_file_add failed for " + e.name);

        zip_set_file_compression (archive, (zip_uint64_t) index, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        // A mode of 0 stores DOS attributes; otherwise the Unix mode goes into the upper 16 bits
        // of the external attributes, so 0100755 becomes 0100755 << 16.
        zip_file_set_external_attributes (archive, (zip_uint64_t) index, 0, e.mode == 0 ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX,
                                          e.mode << 16);
    }

    // zip_close is where the archive is actually written, so write errors surface here.
    if (zip_close (archive) != 0)
        throw std::runtime_error (std::string ("zip_close failed: ") + zip_strerror (archive));

    juce::MemoryBlock bytes;
    juce::File (file).loadFileAsData (bytes);
    return bytes;
}

void declareSize (juce::MemoryBlock& archive, const std::string& name, juce::uint32 size)
{
    // Overwrites the uncompressed-size field at offset 24 of the named central record, least
    // significant byte first; the local header keeps the real size.
    auto* record = static_cast<juce::uint8*> (archive.getData()) + centralRecord (archive, name);
    for (int i = 0; i < 4; ++i)
        record[24 + i] = (juce::uint8) (size >> (8 * i));
}

void patchName (juce::MemoryBlock& archive, const std::string& name, size_t index, char byte)
{
    // index counts from the first byte of the stored name in the central record.
    static_cast<char*> (archive.getData())[centralRecord (archive, name) + 46 + index] = byte;
}

std::string sha256 (const juce::MemoryBlock& bytes)
{
    return juce::SHA256 (bytes).toHexString().toStdString();
}

std::string sha256 (const std::string& bytes)
{
    return sha256 (juce::MemoryBlock (bytes.data(), bytes.size()));
}

void extractPackage (const juce::MemoryBlock& package, qv::Release release, const juce::File& staging, bool verifyBinaries)
{
    // release is taken by value, so the caller's copy is unchanged; the expected digest is set to
    // the digest of exactly these package bytes.
    release.sha256 = sha256 (package);
    qv::extract (package, release, staging, verifyBinaries);
}
} // namespace packages
