#include "Arguments.h"
#include "Commands.h"
#include "Files.h"
#include "Installable.h"

#include <core/Core.h>

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

// ondrel-release pack --edition Free --version 1.4.0 --platform macos-universal
//                     --bundles <folder holding VST3/ and AU/> --output <folder or file>
//
// Builds the release package: every entry below the top folder named after the
// release, "manifest.json" and "BUNDLE-SHA256SUMS.txt" first, then everything in
// the bundles folder in byte order of its paths. Each file is opened once,
// without following links, and hashed and packed from the same bytes. Modes are
// normalised (folders 0755, files 0755 when any execute bit is set, else 0644)
// and entry times fixed, so the same bundles give the same bytes whatever the
// umask.
//
// Refused before anything is written: a symbolic link, FIFO, device or socket
// in the bundles folder, an empty folder (the installer creates none, so a
// bundle sealed with one could never verify), a name the installer refuses,
// two names equal ignoring case, and an output that exists already. The
// package is then written under a temporary name, read back and proven with
// the installer's own extract and binary verification; only a package that
// passes takes its name. Prints the package's SHA-256.

namespace
{
// Entry times are fixed so that packing is repeatable.
constexpr time_t entryTime = 1704067200; // 2024-01-01 00:00:00 UTC

// What extract accepts for one entry and for all of them together.
constexpr juce::int64 largestExpansion = 251658240;

struct Item
{
    std::string path; // relative to the bundles folder, "/"-separated
    bool folder = false;
    bool executable = false;
    juce::MemoryBlock bytes;
};

std::runtime_error failure (const juce::String& text)
{
    return std::runtime_error (text.toStdString());
}

std::vector<std::string> namesIn (int folder, const juce::File& shown)
{
    const int copy = ::dup (folder);
    DIR* listing = copy >= 0 ? ::fdopendir (copy) : nullptr;
    if (listing == nullptr)
    {
        if (copy >= 0)
            ::close (copy);
        throw failure ("cannot list " + shown.getFullPathName() + ": " + systemError (errno));
    }

    std::vector<std::string> names;
    while (const auto* entry = ::readdir (listing))
        if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
            names.emplace_back (entry->d_name);

    ::closedir (listing);
    return names;
}

// The folder's content, each element opened once relative to its folder's
// descriptor without following a link, and files read whole from that same
// descriptor. total counts the bytes read so far.
void collect (int folder, const std::string& prefix, const juce::File& shown, std::vector<Item>& items, juce::int64& total)
{
    for (const auto& name : namesIn (folder, shown))
    {
        const auto path = prefix.empty() ? name : prefix + "/" + name;
        const auto file = shown.getChildFile (juce::String::fromUTF8 (name.c_str()));
        const auto where = file.getFullPathName();

        // Type first, so that opening a device or FIFO has no effect at all.
        struct stat listed;
        if (::fstatat (folder, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0)
            throw failure ("cannot read " + where + ": " + systemError (errno));
        if (S_ISLNK (listed.st_mode))
            throw failure ("symbolic link: " + where);
        if (! S_ISDIR (listed.st_mode) && ! S_ISREG (listed.st_mode))
            throw failure ("not a file or folder: " + where);

        OpenFile opened { Descriptor (::openat (folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), {} };
        if (opened.descriptor.get() < 0)
            throw failure (errno == ELOOP ? "symbolic link: " + where : "cannot open " + where + ": " + systemError (errno));

        // Whatever took its place since it was listed is refused too.
        if (::fstat (opened.descriptor.get(), &opened.status) != 0 || opened.status.st_ino != listed.st_ino
            || opened.status.st_dev != listed.st_dev || (opened.status.st_mode & S_IFMT) != (listed.st_mode & S_IFMT))
            throw failure ("changed while it was packed: " + where);

        if (S_ISDIR (opened.status.st_mode))
        {
            items.push_back ({ path, true, false, {} });
            const auto before = items.size();
            collect (opened.descriptor.get(), path, file, items, total);

            if (items.size() == before)
                throw failure ("empty folder: " + where + " (the installer creates no empty folders)");
            continue;
        }

        if (opened.status.st_size > largestExpansion - total)
            throw failure ("the bundles expand beyond " + juce::String (largestExpansion) + " bytes, more than the installer takes, at " + where);

        Item item { path, false, (opened.status.st_mode & 0111) != 0, readWhole (opened, file) };
        total += (juce::int64) item.bytes.getSize();
        items.push_back (std::move (item));
    }
}

std::vector<Item> bundleItems (const juce::File& bundles)
{
    const Descriptor folder (::open (bundles.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        throw failure ("not a folder: " + bundles.getFullPathName());

    std::vector<Item> items;
    juce::int64 total = 0;
    collect (folder.get(), {}, bundles, items, total);
    std::sort (items.begin(), items.end(), [] (const Item& a, const Item& b) { return a.path < b.path; });
    return items;
}

// The archive names the installer would refuse: unsafe paths (which include
// control characters that would split a checksum line) and names equal
// ignoring case, the package's own manifest and checksum list included.
void checkNames (const std::string& root, const std::vector<Item>& items)
{
    std::map<juce::String, std::string> seen;

    const auto check = [&] (const std::string& name) {
        if (! juce::CharPointer_UTF8::isValidString (name.c_str(), (int) name.size()) || ! qv::safePath (juce::String::fromUTF8 (name.c_str())))
            throw failure ("the installer refuses the name \"" + printable (name) + "\"");

        const auto [previous, fresh] = seen.emplace (juce::String::fromUTF8 (name.c_str()).toLowerCase(), name);
        if (! fresh)
            throw failure ("the installer refuses two names equal ignoring case: \"" + printable (previous->second) + "\" and \""
                           + printable (name) + "\"");
    };

    for (const auto* own : { "manifest.json", "BUNDLE-SHA256SUMS.txt" })
        check (root + "/" + own);

    for (const auto& item : items)
        check (root + "/" + item.path);
}

// A zip archive built in memory with libzip.
class Archive final
{
public:
    Archive()
    {
        zip_error_t error;
        zip_error_init (&error);
        buffer = zip_source_buffer_create (nullptr, 0, 0, &error);
        archive = buffer != nullptr ? zip_open_from_source (buffer, ZIP_TRUNCATE, &error) : nullptr;

        if (archive == nullptr)
        {
            const std::string text = zip_error_strerror (&error);
            zip_error_fini (&error);
            if (buffer != nullptr)
                zip_source_free (buffer);
            throw std::runtime_error ("cannot create the package: " + text);
        }

        zip_error_fini (&error);
        // The bytes must outlive the archive, which frees its source on close.
        zip_source_keep (buffer);
    }

    ~Archive()
    {
        if (archive != nullptr)
            zip_discard (archive);
        zip_source_free (buffer);
    }

    void addFolder (const std::string& name)
    {
        describe (zip_dir_add (archive, name.c_str(), ZIP_FL_ENC_UTF_8), name, S_IFDIR | 0755);
    }

    // The bytes must stay as they are until bytes() has been called.
    void addFile (const std::string& name, const void* data, size_t size, bool executable)
    {
        auto* source = zip_source_buffer (archive, data, size, 0);
        if (source == nullptr)
            fail ("cannot add " + name);

        const auto index = zip_file_add (archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0)
        {
            zip_source_free (source);
            fail ("cannot add " + name);
        }

        describe (index, name, S_IFREG | (executable ? 0755 : 0644));
    }

    // Writes the archive and returns its bytes.
    juce::MemoryBlock bytes()
    {
        if (zip_close (archive) != 0)
            fail ("cannot write the package");
        archive = nullptr;

        juce::MemoryBlock result;
        zip_stat_t status;
        if (zip_source_stat (buffer, &status) != 0 || (status.valid & ZIP_STAT_SIZE) == 0 || zip_source_open (buffer) != 0)
            throw std::runtime_error ("cannot read the package back");

        result.setSize ((size_t) status.size);
        const auto read = zip_source_read (buffer, result.getData(), status.size);
        zip_source_close (buffer);

        if (read < 0 || (zip_uint64_t) read != status.size)
            throw std::runtime_error ("cannot read the package back");

        return result;
    }

private:
    zip_source_t* buffer = nullptr;
    zip_t* archive = nullptr;

    [[noreturn]] void fail (const std::string& what)
    {
        throw std::runtime_error (what + ": " + zip_strerror (archive));
    }

    void describe (zip_int64_t index, const std::string& name, mode_t mode)
    {
        if (index < 0 || zip_file_set_external_attributes (archive, (zip_uint64_t) index, 0, ZIP_OPSYS_UNIX, (zip_uint32_t) mode << 16) != 0
            || zip_file_set_mtime (archive, (zip_uint64_t) index, entryTime, 0) != 0)
            fail ("cannot add " + name);
    }

    JUCE_DECLARE_NON_COPYABLE (Archive)
};

juce::String manifest (const qv::Release& release)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("publisher", "Ondrel");
    object->setProperty ("edition", release.edition);
    object->setProperty ("version", release.version);
    object->setProperty ("platform", release.platform == "macos-universal" ? "mac" : "windows");
    return juce::JSON::toString (juce::var (object)) + "\n";
}

juce::MemoryBlock packageBytes (const qv::Release& release, const std::vector<Item>& items)
{
    const auto root = release.root().toStdString();

    std::string sums;
    for (const auto& item : items)
        if (! item.folder)
            sums += sha256Hex (item.bytes.getData(), item.bytes.getSize()).toStdString() + "  " + item.path + "\n";

    const auto manifestText = manifest (release).toStdString();

    Archive archive;
    archive.addFolder (root);
    archive.addFile (root + "/manifest.json", manifestText.data(), manifestText.size(), false);
    archive.addFile (root + "/BUNDLE-SHA256SUMS.txt", sums.data(), sums.size(), false);

    for (const auto& item : items)
    {
        if (item.folder)
            archive.addFolder (root + "/" + item.path);
        else
            archive.addFile (root + "/" + item.path, item.bytes.getData(), item.bytes.getSize(), item.executable);
    }

    return archive.bytes();
}

// A file written beside the output under a hidden temporary name, which
// always goes; publish gives the same file the output's name as well.
class TemporaryPackage final
{
public:
    TemporaryPackage (const juce::File& output, const juce::MemoryBlock& bytes)
    {
        auto pattern = output.getSiblingFile ("." + output.getFileName() + ".XXXXXX").getFullPathName().toStdString();
        descriptor = Descriptor (::mkostemp (pattern.data(), O_CLOEXEC));
        if (descriptor.get() < 0)
            throw failure ("cannot create a file beside " + output.getFullPathName() + ": " + systemError (errno));

        file = juce::File (juce::String::fromUTF8 (pattern.c_str()));

        try
        {
            writeDurably (descriptor, bytes.getData(), bytes.getSize(), 0644, file);
        }
        catch (...)
        {
            // The destructor of a half-made object does not run.
            ::unlink (pattern.c_str());
            throw;
        }
    }

    ~TemporaryPackage()
    {
        if (file != juce::File())
            ::unlink (file.getFullPathName().toRawUTF8());
    }

    // The bytes as they are on disk now.
    juce::MemoryBlock readBack() const
    {
        OpenFile opened { Descriptor (::dup (descriptor.get())), {} };
        if (opened.descriptor.get() < 0 || ::fstat (opened.descriptor.get(), &opened.status) != 0)
            throw failure ("cannot read " + file.getFullPathName() + " back");
        return readWhole (opened, file);
    }

    // Gives the file the output's name, which must still be free.
    void publish (const juce::File& output)
    {
        if (::link (file.getFullPathName().toRawUTF8(), output.getFullPathName().toRawUTF8()) != 0)
            throw failure (errno == EEXIST ? output.getFullPathName() + " already exists; it is never written over"
                                           : "cannot write " + output.getFullPathName() + ": " + systemError (errno));

        const Descriptor folder (::open (output.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0)
            ::fsync (folder.get());
    }

private:
    Descriptor descriptor;
    juce::File file;

    JUCE_DECLARE_NON_COPYABLE (TemporaryPackage)
};
} // namespace

int packCommand (const juce::StringArray& args)
{
    qv::Release release { option (args, "--version"), {}, option (args, "--edition"), option (args, "--platform"), {} };
    const auto bundlesOption = option (args, "--bundles");
    const auto outputOption = option (args, "--output");

    if (args.size() != 10 || ! ondrel::releaseVersion (release.version.toStdString()) || bundlesOption.isEmpty()
        || outputOption.isEmpty() || (release.edition != "Free" && release.edition != "Premium")
        || (release.platform != "macos-universal" && release.platform != "windows-x64"))
    {
        std::cerr << "usage: ondrel-release pack --edition Free|Premium --version <version> "
                     "--platform macos-universal|windows-x64 --bundles <folder> --output <folder or file>\n";
        return 2;
    }

    const auto here = juce::File::getCurrentWorkingDirectory();
    const auto bundles = here.getChildFile (bundlesOption);
    auto output = here.getChildFile (outputOption);

    if (output.isDirectory())
        output = output.getChildFile (release.filename());

    try
    {
        if (pathTaken (output))
            throw failure (output.getFullPathName() + " already exists; it is never written over");

        const auto items = bundleItems (bundles);
        checkNames (release.root().toStdString(), items);

        const auto bytes = packageBytes (release, items);
        if ((juce::int64) bytes.getSize() > largestPackage)
            throw failure ("the package is " + juce::String ((juce::int64) bytes.getSize()) + " bytes, more than the "
                           + juce::String (largestPackage) + " an installer downloads");

        TemporaryPackage written (output, bytes);
        const auto package = written.readBack();
        release.sha256 = sha256Hex (package.getData(), package.getSize());
        release.feed = "{}";

        try
        {
            proveInstallable (package, release);
        }
        catch (const qv::Failure& refusal)
        {
            throw std::runtime_error (std::string ("no installer would take this package: ") + refusal.what());
        }

        written.publish (output);
        std::cout << release.sha256 << std::endl;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release pack: " << failure.what() << "\n";
        return 1;
    }

    return 0;
}
