#include "Arguments.h"
#include "Commands.h"

#include <core/Core.h>

#include <zip.h>

#include <filesystem>
#include <iostream>
#include <sys/stat.h>

// ondrel-release pack --edition Free --version 1.4.0 --platform macos-universal
//                     --bundles <folder holding VST3/ and AU/> --output <folder or file>
//
// Builds the release package: every entry below the top folder named after the
// release, "manifest.json" and "BUNDLE-SHA256SUMS.txt" first, then everything in
// the bundles folder in byte order of its paths, each with its Unix mode in the
// external attributes. Prints the package's SHA-256. The same input gives the
// same bytes.

namespace
{
namespace fs = std::filesystem;

// Entry times are fixed so that packing is repeatable.
constexpr time_t entryTime = 1704067200; // 2024-01-01 00:00:00 UTC

struct Item
{
    std::string path; // relative to the bundles folder, "/"-separated
    bool folder;
    mode_t mode;
};

std::vector<Item> bundleItems (const fs::path& bundles)
{
    std::vector<Item> items;

    for (fs::recursive_directory_iterator it (bundles), end; it != end; ++it)
    {
        struct stat status;
        if (::lstat (it->path().c_str(), &status) != 0)
            throw std::runtime_error ("cannot read " + it->path().string());

        if (! S_ISDIR (status.st_mode) && ! S_ISREG (status.st_mode))
            throw std::runtime_error ("not a file or folder: " + it->path().string());

        items.push_back ({ it->path().lexically_relative (bundles).generic_string(), S_ISDIR (status.st_mode), status.st_mode });
    }

    std::sort (items.begin(), items.end(), [] (const Item& a, const Item& b) { return a.path < b.path; });
    return items;
}

class Archive final
{
public:
    explicit Archive (const fs::path& file)
    {
        int error = 0;
        archive = zip_open (file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);

        if (archive == nullptr)
        {
            zip_error_t reason;
            zip_error_init_with_code (&reason, error);
            const std::string text = zip_error_strerror (&reason);
            zip_error_fini (&reason);
            throw std::runtime_error ("cannot create " + file.string() + ": " + text);
        }
    }

    ~Archive()
    {
        if (archive != nullptr)
            zip_discard (archive);
    }

    void addFolder (const std::string& name, mode_t mode)
    {
        const auto index = zip_dir_add (archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        describe (index, name, S_IFDIR | (mode & 07777));
    }

    void addText (const std::string& name, std::string text)
    {
        texts.push_back (std::make_unique<std::string> (std::move (text)));
        auto* source = zip_source_buffer (archive, texts.back()->data(), texts.back()->size(), 0);
        add (name, source, S_IFREG | 0644);
    }

    void addFile (const std::string& name, const fs::path& file, mode_t mode)
    {
        add (name, zip_source_file (archive, file.c_str(), 0, -1), S_IFREG | (mode & 07777));
    }

    // Writes the archive; libzip reads the files' contents only now.
    void close()
    {
        if (zip_close (archive) != 0)
            fail ("cannot write the package");

        archive = nullptr;
    }

private:
    zip_t* archive = nullptr;
    std::vector<std::unique_ptr<std::string>> texts;

    [[noreturn]] void fail (const std::string& what)
    {
        throw std::runtime_error (what + ": " + zip_strerror (archive));
    }

    void add (const std::string& name, zip_source_t* source, mode_t mode)
    {
        if (source == nullptr)
            fail ("cannot read " + name);

        const auto index = zip_file_add (archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);

        if (index < 0)
        {
            zip_source_free (source);
            fail ("cannot add " + name);
        }

        describe (index, name, mode);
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
} // namespace

int packCommand (const juce::StringArray& args)
{
    const qv::Release release { option (args, "--version"), {}, option (args, "--edition"), option (args, "--platform"), {} };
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
        const fs::path bundlesPath (bundles.getFullPathName().toStdString());
        const auto items = bundleItems (bundlesPath);
        const auto root = release.root().toStdString();

        std::string sums;
        for (const auto& item : items)
            if (! item.folder)
                sums += qv::digest (juce::File (bundles.getChildFile (juce::String::fromUTF8 (item.path.c_str())))).toStdString()
                        + "  " + item.path + "\n";

        Archive archive (output.getFullPathName().toStdString());
        archive.addFolder (root, 0755);
        archive.addText (root + "/manifest.json", manifest (release).toStdString());
        archive.addText (root + "/BUNDLE-SHA256SUMS.txt", sums);

        for (const auto& item : items)
        {
            if (item.folder)
                archive.addFolder (root + "/" + item.path, item.mode);
            else
                archive.addFile (root + "/" + item.path, bundlesPath / item.path, item.mode);
        }

        archive.close();
        std::cout << qv::digest (output) << std::endl;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release pack: " << failure.what() << "\n";
        return 1;
    }

    return 0;
}
