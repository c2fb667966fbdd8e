#include "Internal.h"

#include <openssl/evp.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv
{
namespace
{
    constexpr size_t maximumPackageSize = 83886080;
    constexpr juce::uint64 maximumExpandedSize = 251658240;
    constexpr int maximumEntries = 5999;
    constexpr juce::int64 manifestLimit = 65536;
    constexpr juce::int64 checksumListLimit = 1048576;

    juce::String sha256 (const juce::MemoryBlock& bytes)
    {
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int length = 0;

        if (EVP_Digest (bytes.getData(), bytes.getSize(), hash, &length, EVP_sha256(), nullptr) != 1)
            return {};

        return juce::String::toHexString (hash, (int) length, 0);
    }

    //==============================================================================
    juce::uint32 littleEndian16 (const unsigned char* p) { return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8); }
    juce::uint32 littleEndian32 (const unsigned char* p) { return littleEndian16 (p) | (littleEndian16 (p + 2) << 16); }

    // The end-of-central-directory search of juce::ZipFile: 22-byte steps back
    // from the end over at most 1 MiB, four bytes carried over from the
    // previous step, the first match within a step wins. Gives the directory's
    // offset and its entry count.
    std::pair<juce::int64, juce::uint32> findCentralDirectory (const unsigned char* data, juce::int64 size)
    {
        const auto readInt = [&] (juce::int64 at) { return at >= 0 && at + 4 <= size ? littleEndian32 (data + at) : 0u; };
        const auto lowest = std::max ((juce::int64) 0, size - 1048576);
        unsigned char window[32] = {};

        for (auto pos = size; pos > lowest;)
        {
            pos = std::max ((juce::int64) 0, pos - 22);
            std::memcpy (window + 22, window, 4);

            if (pos + 22 > size)
                return {};

            std::memcpy (window, data + pos, 22);

            for (int i = 0; i < 22; ++i)
            {
                if (littleEndian32 (window + i) != 0x06054b50)
                    continue;

                // A record cut short by the end keeps older window bytes, as
                // JUCE's buffer does.
                unsigned char record[32];
                std::memcpy (record, window, sizeof (record));
                std::memcpy (record, data + pos + i, (size_t) std::min ((juce::int64) 22, size - (pos + i)));

                juce::int64 offset = littleEndian32 (record + 16);
                if (offset >= 4 && readInt (offset) != 0x02014b50 && readInt (offset - 4) == 0x02014b50)
                    offset -= 4;

                return { offset, littleEndian16 (record + 10) };
            }
        }

        return {};
    }

    // juce::ZipFile keeps an entry's name only up to its first NUL byte. This
    // walks the central directory exactly as ZipFile::init does, to see every
    // name as stored; extract insists that both readings agree.
    std::vector<std::string_view> storedEntryNames (const juce::MemoryBlock& package)
    {
        const auto* data = static_cast<const unsigned char*> (package.getData());
        const auto size = (juce::int64) package.getSize();
        const auto [directory, count] = findCentralDirectory (data, size);
        std::vector<std::string_view> names;

        if (directory < 0 || directory >= size)
            return names;

        const auto* header = data + directory;
        const auto available = (size_t) (size - directory);

        for (size_t pos = 0, i = 0; i < count; ++i)
        {
            if (pos + 46 > available)
                break;

            const auto nameLength = littleEndian16 (header + pos + 28);
            if (pos + 46 + nameLength > available)
                break;

            names.emplace_back (reinterpret_cast<const char*> (header + pos + 46), nameLength);
            pos += 46 + nameLength + littleEndian16 (header + pos + 30) + littleEndian16 (header + pos + 32);
        }

        return names;
    }

    //==============================================================================
    struct ArchiveName
    {
        juce::String name; // without the folder's trailing "/"
        bool folder = false;
        int index = 0;
    };

    // An entry's name as stored, or nothing when it is malformed text or JUCE
    // read it differently from the bytes stored.
    std::optional<ArchiveName> entryName (const juce::ZipFile::ZipEntry& entry, std::string_view stored, int index)
    {
        const auto* decoded = entry.filename.toRawUTF8();
        if (stored.size() != std::strlen (decoded) || std::memcmp (stored.data(), decoded, stored.size()) != 0)
            return {};

        const bool folder = ! stored.empty() && stored.back() == '/';
        if (folder)
            stored.remove_suffix (1);

        if (! wellFormedUtf8 (stored.data(), stored.size()))
            return {};

        return ArchiveName { juce::String::fromUTF8 (stored.data(), (int) stored.size()), folder, index };
    }

    std::map<juce::String, ArchiveName> checkEntries (const juce::ZipFile& archive,
                                                      const std::vector<std::string_view>& storedNames,
                                                      const juce::String& root)
    {
        std::map<juce::String, ArchiveName> names;
        std::set<juce::String> lowerCaseNames;
        juce::uint64 total = 0;

        for (int index = 0; index < archive.getNumEntries(); ++index)
        {
            const auto& entry = *archive.getEntry (index);
            const auto archived = (size_t) index < storedNames.size() ? entryName (entry, storedNames[(size_t) index], index)
                                                                      : std::nullopt;

            require (archived.has_value() && safePath (archived->name) && ! entry.isSymbolicLink, "Unsafe archive path.");
            const auto& name = archived->name;

            const auto type = entry.externalFileAttributes >> 28;
            require (type == 0 || type == 4 || type == 8, "Unsupported archive file type.");

            require (lowerCaseNames.insert (name.toLowerCase()).second, "Duplicate archive path.");
            require (name == root || name.startsWith (root + "/"), "Unexpected archive root.");

            const auto size = (juce::uint64) entry.uncompressedSize;
            require (size <= maximumExpandedSize, "Invalid expanded size.");

            total += size;
            require (total <= maximumExpandedSize, "Archive expands beyond the limit.");

            names[name] = *archived;
        }

        return names;
    }

    //==============================================================================
    void checkManifest (const juce::String& text, const Release& release)
    {
        const auto manifest = json (text);
        const auto member = [&] (const char* name) { return manifest.getProperty (name, {}).toString(); };
        const juce::String platform = release.platform == "macos-universal" ? "mac" : "windows";

        require (member ("publisher") == "Ondrel" && member ("edition") == release.edition
                     && member ("version") == release.version && member ("platform") == platform,
                 "Archive manifest does not match the signed release.");
    }

    // Splits at LF, CR LF or a lone CR, on the bytes: the text may be
    // malformed, and only well-formed lines become juce::Strings.
    std::vector<std::string_view> lines (std::string_view text)
    {
        std::vector<std::string_view> result;
        size_t start = 0;

        for (size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] != '\n' && text[i] != '\r')
                continue;

            result.push_back (text.substr (start, i - start));

            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;

            start = i + 1;
        }

        result.push_back (text.substr (start));
        return result;
    }

    std::map<juce::String, juce::String> checksumRecords (const std::string& text)
    {
        std::map<juce::String, juce::String> records;

        for (const auto line : lines (text))
        {
            if (line.empty())
                continue;

            // Characters are code points; a malformed byte counts as one, and
            // makes the record's path or hash invalid below.
            std::vector<size_t> offsets;
            bool wellFormed = true;

            for (size_t i = 0; i < line.size();)
            {
                offsets.push_back (i);
                const auto length = utf8SequenceLength (line.data() + i, line.size() - i);
                wellFormed = wellFormed && length > 0 && line[i] != 0;
                i += std::max ((size_t) 1, length);
            }

            require (offsets.size() >= 67 && line[offsets[64]] == ' ' && line[offsets[65]] == ' ',
                     "Invalid bundle checksum record.");
            require (wellFormed, "Invalid bundle checksum path.");

            const auto hash = juce::String::fromUTF8 (line.data(), (int) offsets[64]);
            const auto pathBytes = line.substr (offsets[66]);
            const auto path = juce::String::fromUTF8 (pathBytes.data(), (int) pathBytes.size());

            require (safePath (path) && matches (hash, "[a-f0-9]{64}") && records.count (path) == 0,
                     "Invalid bundle checksum path.");

            records[path] = hash;
        }

        return records;
    }

    //==============================================================================
    struct Bundles
    {
        juce::StringArray paths;

        bool contain (const juce::String& relativePath) const
        {
            for (const auto& bundle : paths)
                if (relativePath.startsWith (bundle + "/"))
                    return true;

            return false;
        }
    };

    Bundles expectedBundles (const Release& release)
    {
        Bundles bundles;
        bundles.paths.add ("VST3/" + release.bundle() + ".vst3");
        bundles.paths.add ("VST3/" + release.placement() + ".vst3");

        if (release.platform == "macos-universal")
        {
            bundles.paths.add ("AU/" + release.bundle() + ".component");
            bundles.paths.add ("AU/" + release.placement() + ".component");
        }

        return bundles;
    }

    // SHA-256 over bytes given piece by piece, as lower-case hexadecimal.
    class RunningHash final
    {
    public:
        RunningHash() { EVP_DigestInit_ex (context.get(), EVP_sha256(), nullptr); }

        void add (const void* bytes, size_t size) { EVP_DigestUpdate (context.get(), bytes, size); }

        juce::String hex()
        {
            unsigned char hash[EVP_MAX_MD_SIZE];
            unsigned int length = 0;

            if (EVP_DigestFinal_ex (context.get(), hash, &length) != 1)
                return {};

            return juce::String::toHexString (hash, (int) length, 0);
        }

    private:
        std::unique_ptr<EVP_MD_CTX, decltype (&EVP_MD_CTX_free)> context { EVP_MD_CTX_new(), &EVP_MD_CTX_free };
    };

    // A bundle file to stage: its entry, its place and its record's hash.
    struct BundleFile
    {
        int index = 0;
        juce::File target;
        juce::String expectedHash;
    };

    // The part of staging a file that changes names: its folders and an
    // empty file at its place. Done for the files one by one in name order,
    // so the folders and files come out as staging them wholly in that order
    // would leave them (a file "a/b" before the folder "a/b" of "a/b/c").
    void prepareTarget (juce::ZipFile& archive, const BundleFile& file)
    {
        safeAncestors (file.target);

        const auto folder = file.target.getParentDirectory();
        const auto created = folder.createDirectory();
        if (created.failed())
            throw Failure (fileError ("Cannot create bundle directory.", folder, created));

        require (std::unique_ptr<juce::InputStream> (archive.createStreamForEntry (file.index)) != nullptr, "Cannot decompress bundle.");

        juce::FileOutputStream output (file.target, 16384);
        if (output.failedToOpen() || output.getStatus().failed())
            throw Failure (fileError ("Cannot stage bundle.", file.target, output.getStatus()));
    }

    // Inflates an entry into its prepared file, hashing the bytes on their way
    // to the file: the hash is of what was written, and nothing is read back.
    // Whether the write worked shows in the stream's status.
    void inflateFile (juce::ZipFile& archive, const BundleFile& file)
    {
        const auto& entry = *archive.getEntry (file.index);
        std::unique_ptr<juce::InputStream> input (archive.createStreamForEntry (file.index));
        require (input != nullptr, "Cannot decompress bundle.");

        RunningHash hash;

        {
            juce::FileOutputStream output (file.target, 16384);
            if (output.failedToOpen() || output.getStatus().failed())
                throw Failure (fileError ("Cannot stage bundle.", file.target, output.getStatus()));

            // One byte more than declared shows an entry that holds more.
            const auto wanted = entry.uncompressedSize + 1;
            juce::int64 copied = 0;
            std::vector<char> buffer (65536);

            while (copied < wanted)
            {
                const auto count = input->read (buffer.data(), (int) std::min ((juce::int64) buffer.size(), wanted - copied));
                if (count <= 0)
                    break;

                hash.add (buffer.data(), (size_t) count);
                output.write (buffer.data(), (size_t) count);
                copied += count;
            }

            require (copied == entry.uncompressedSize, "Truncated or oversized bundle file.");

            // Writes out the buffer, a failed write showing in the status.
            // Not flush(), which also fsyncs every file: a staged file is
            // made durable once, by the install, wherever it ends up.
            output.setPosition (0);
            if (output.getStatus().failed())
                throw Failure (fileError ("Cannot write staged bundle.", file.target, output.getStatus()));
        }

        require (hash.hex() == file.expectedHash, "Bundle checksum failed.");

        const auto mode = (entry.externalFileAttributes >> 16) & 0777u;
        file.target.setExecutePermission ((mode & 0111u) != 0);
    }

    bool holdsAFile (const juce::File& folder)
    {
        if (! folder.isDirectory())
            return false;

        for (const auto& found : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        {
            juce::ignoreUnused (found);
            return true;
        }

        return false;
    }
} // namespace

namespace
{
    // One archive entry's bytes, unchanged: NUL and malformed UTF-8 included.
    std::string entryBytes (juce::ZipFile& archive, int index, juce::int64 limit)
    {
        const auto* entry = archive.getEntry (index);
        require (entry != nullptr, "Cannot read archive entry.");
        require (entry->uncompressedSize <= limit, "Archive metadata too large.");

        std::unique_ptr<juce::InputStream> stream (archive.createStreamForEntry (index));
        require (stream != nullptr, "Cannot read archive entry.");

        std::string bytes;
        char piece[4096];

        for (;;)
        {
            const auto count = stream->read (piece, (int) sizeof (piece));
            if (count <= 0)
                break;

            require ((juce::int64) bytes.size() + count <= limit, "Archive metadata too large.");
            bytes.append (piece, (size_t) count);
        }

        require ((juce::int64) bytes.size() == entry->uncompressedSize, "Truncated archive metadata.");
        return bytes;
    }
} // namespace

juce::String readEntry (juce::ZipFile& archive, int index, juce::int64 limit)
{
    const auto bytes = entryBytes (archive, index, limit);

    // A juce::String would end at a NUL and silently drop what follows.
    require (bytes.find ('\0') == std::string::npos, "Invalid service metadata.");
    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

void extract (const juce::MemoryBlock& package, const Release& release, const juce::File& staging, bool verifyBinaries)
{
    // 1. The package is the one the signed release names; an oversized one is
    // refused before spending time on it.
    require (package.getSize() <= maximumPackageSize && sha256 (package) == release.sha256,
             "Downloaded package hash does not match the signed release.");

    // 2. A fresh staging folder.
    safeAncestors (staging);
    require (! staging.exists(), "Staging directory already exists.");
    require (staging.createDirectory().wasOk(), "Cannot create staging directory.");

    // 3. The archive, read in place.
    juce::ZipFile archive (new PackageSource (package));
    require (archive.getNumEntries() >= 1 && archive.getNumEntries() <= maximumEntries, "Invalid archive entry count.");

    // 4. Every entry's name, type and size.
    const auto root = release.root();
    const auto names = checkEntries (archive, storedEntryNames (package), root);

    // 5. to 7. The manifest and the checksum list.
    const auto manifest = names.find (root + "/manifest.json");
    const auto checksums = names.find (root + "/BUNDLE-SHA256SUMS.txt");
    require (manifest != names.end() && checksums != names.end(), "Missing release manifest.");

    checkManifest (readEntry (archive, manifest->second.index, manifestLimit), release);
    const auto records = checksumRecords (entryBytes (archive, checksums->second.index, checksumListLimit));

    // 8. and 9. The bundles' files, each against its record. Their names are
    // made one by one in name order; the bytes are inflated, written and
    // checked on every core. A failure is that of the first file, in name
    // order, that fails, whichever thread saw it first.
    const auto bundles = expectedBundles (release);
    std::vector<BundleFile> files;
    std::set<juce::String> staged;
    std::exception_ptr namingFailure;

    try
    {
        for (const auto& [name, archived] : names)
        {
            if (archived.folder)
                continue;

            const auto relativePath = name.substring (root.length() + 1);
            if (! bundles.contain (relativePath))
                continue;

            const auto record = records.find (relativePath);
            require (record != records.end(), "Unexpected bundle file.");

            const BundleFile file { archived.index, staging.getChildFile (relativePath), record->second };
            prepareTarget (archive, file);
            files.push_back (file);
            staged.insert (relativePath);
        }
    }
    catch (...)
    {
        // Reported once the files before the one that failed are checked.
        namingFailure = std::current_exception();
    }

    forEachInParallel (files.size(), [&] (size_t i) { inflateFile (archive, files[i]); });

    if (namingFailure != nullptr)
        std::rethrow_exception (namingFailure);

    // 10. and 11. Nothing a record names, and no bundle, is missing.
    for (const auto& [path, hash] : records)
        require (! bundles.contain (path) || staged.count (path) != 0, "Missing bundle file.");

    for (const auto& bundle : bundles.paths)
        require (holdsAFile (staging.getChildFile (bundle)), "Missing plugin bundle.");

    // 12. The executables.
    if (verifyBinaries)
    {
        juce::Array<juce::File> folders;
        for (const auto& bundle : bundles.paths)
            folders.add (staging.getChildFile (bundle));

        verifyBundles (folders);
    }

    // 13. The release this staging folder holds.
    write (staging.getChildFile ("signed-release.json"), release.feed);
}
} // namespace qv
