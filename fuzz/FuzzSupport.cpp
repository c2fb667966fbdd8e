/*
 * Shared helpers for the fuzz targets: writing seed files when the -write_seeds= flag is given,
 * decoding strict UTF-8 into code points, giving each run its own folder, and recording a folder
 * tree. Sandbox folders are numbered subfolders of one root per process under the temporary
 * directory. That root is emptied on first use and removed at exit, and each Sandbox removes its
 * own folder when destroyed. snapshot maps each relative path to its kind and content.
 */
#include "FuzzSupport.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzing
{
namespace fs = std::filesystem;

int writeSeedsWhenAsked (int* argc, char*** argv, const std::function<void (const fs::path&)>& writeSeeds)
{
    const std::string flag = "-write_seeds=";

    for (int i = 1; i < *argc; ++i)
    {
        const std::string argument = (*argv)[i];
        // Matches any argument that starts with the flag and takes the rest as the folder;
        // -write_seeds=seeds writes into seeds.
        if (argument.compare (0, flag.size(), flag) == 0)
        {
            const fs::path folder = argument.substr (flag.size());
            fs::create_directories (folder);
            writeSeeds (folder);
            // Exits once the seeds are written, so no fuzzing runs in this process.
            std::exit (0);
        }
    }

    return 0;
}

void writeSeed (const fs::path& folder, const std::string& name, const std::string& bytes)
{
    std::ofstream (folder / name, std::ios::binary).write (bytes.data(), (std::streamsize) bytes.size());
}

std::optional<std::u32string> codePoints (const std::string& bytes)
{
    std::u32string points;

    for (size_t i = 0; i < bytes.size();)
    {
        const auto lead = (unsigned char) bytes[i];
        // The sequence length comes from the lead byte. Leads 0x80-0xc1 (continuation bytes and
        // overlong two-byte leads) and 0xf5 and above are refused.
        const size_t length = lead < 0x80 ? 1 : lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf5 ? 4 : 0;
        if (length == 0 || i + length > bytes.size())
            return std::nullopt;

        // Keeps the lead byte's value bits, e.g. mask 0x1f for two bytes. For "\xc3\xbc" this
        // gives 0x03, then (0x03 << 6) | 0x3c = 0xfc.
        char32_t point = length == 1 ? lead : lead & (0xff >> (length + 1));
        for (size_t k = 1; k < length; ++k)
        {
            const auto next = (unsigned char) bytes[i + k];
            if ((next & 0xc0) != 0x80)
                return std::nullopt;
            point = (point << 6) | (next & 0x3f);
        }

        const char32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        // Refuses overlong forms, values above U+10FFFF and surrogates.
        if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return std::nullopt;

        points += point;
        i += length;
    }

    return points;
}

namespace
{
    const fs::path& sandboxRoot()
    {
        static const auto root = []
        {
            // The root is named by process id, and anything left there by an earlier process with
            // the same id is cleared.
            auto folder = fs::temp_directory_path() / ("ondrel-fuzz-" + std::to_string (::getpid()));
            fs::remove_all (folder);
            fs::create_directories (folder);
            // The exit handler calls sandboxRoot again, which returns the static already built.
            std::atexit ([] { std::error_code ignored; fs::remove_all (sandboxRoot(), ignored); });
            return folder;
        }();
        return root;
    }
} // namespace

Sandbox::Sandbox()
{
    // Counts constructions, so each Sandbox in a process gets a new subfolder.
    static unsigned long runs = 0;
    folder = sandboxRoot() / std::to_string (++runs);
    fs::create_directories (folder);
}

Sandbox::~Sandbox()
{
    std::error_code ignored;
    fs::remove_all (folder, ignored);
}

Tree snapshot (const fs::path& folder)
{
    Tree tree;
    std::error_code error;

    for (fs::recursive_directory_iterator it (folder, error), end; it != end; it.increment (error))
    {
        const auto relative = it->path().lexically_relative (folder).string();
        struct stat status;
        // lstat does not follow links, so a link is recorded as a link, with its target text as
        // content.
        check (::lstat (it->path().c_str(), &status) == 0, "the snapshot can read what it lists", relative);

        Node node;
        if (S_ISDIR (status.st_mode))
        {
            node.kind = 'd';
        }
        else if (S_ISLNK (status.st_mode))
        {
            node.kind = 'l';
            node.content = fs::read_symlink (it->path()).string();
        }
        else if (S_ISREG (status.st_mode))
        {
            node.kind = 'f';
            std::ifstream stream (it->path(), std::ios::binary);
            node.content.assign (std::istreambuf_iterator<char> (stream), {});
            node.executable = (status.st_mode & 0111) != 0;
        }

        // Any other kind of entry keeps Node's default values.
        tree[relative] = node;
    }

    check (! error, "the snapshot can walk the folder", error.message());
    return tree;
}
} // namespace fuzzing
