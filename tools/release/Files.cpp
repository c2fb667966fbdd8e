/*
 * Implements the helpers behind the tool's reads, writes and hashes. openRegularFile records the
 * file's status once, from the open descriptor. readExactly, readWhole and sha256Hex then treat
 * that recorded st_size as the file's length, so a file opened this way can be read and hashed in
 * either order. Writes create their file exclusively and remove it again when writing fails.
 * printable escapes text so that it stays on one line.
 */
#include "Files.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace
{
std::runtime_error failure (const juce::String& text)
{
    return std::runtime_error (text.toStdString());
}

// Reads from the open file at offset into buffer, retrying when interrupted.
ssize_t readAt (int descriptor, void* buffer, size_t size, off_t offset)
{
    for (;;)
    {
        // pread reads at an explicit offset and leaves the descriptor's file position alone, so
        // one OpenFile can be read and then hashed without seeking. Only EINTR is retried; any
        // other error comes back as -1 with errno set.
        const auto count = ::pread (descriptor, buffer, size, offset);
        if (count >= 0 || errno != EINTR)
            return count;
    }
}
} // namespace

juce::String systemError (int error)
{
    return juce::String (std::strerror (error));
}

Descriptor::~Descriptor()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

OpenFile openRegularFile (const juce::File& file, juce::int64 limit)
{
    const auto path = file.getFullPathName();
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer. O_NOFOLLOW
    // makes a final symbolic link fail with ELOOP, which the next check reports as a link.
    Descriptor descriptor (::open (path.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));

    if (descriptor.get() < 0)
        throw failure (errno == ELOOP ? path + " is a symbolic link, not a file" : "cannot open " + path + ": " + systemError (errno));

    OpenFile opened { std::move (descriptor), {} };
    // The status comes from the descriptor, not the path, so every check below describes the very
    // file that will be read.
    if (::fstat (opened.descriptor.get(), &opened.status) != 0)
        throw failure ("cannot read " + path + ": " + systemError (errno));

    if (! S_ISREG (opened.status.st_mode))
        throw failure (path + " is not a regular file");

    // The limit is inclusive: a file of exactly limit bytes passes.
    if (opened.status.st_size > limit)
        throw failure (path + " is larger than " + juce::String (limit) + " bytes");

    return opened;
}

void readExactly (const OpenFile& file, void* destination, const juce::File& name)
{
    const auto size = (size_t) file.status.st_size;
    size_t done = 0;

    while (done < size)
    {
        const auto count = readAt (file.descriptor.get(), static_cast<char*> (destination) + done, size - done, (off_t) done);
        if (count < 0)
            throw failure ("cannot read " + name.getFullPathName() + ": " + systemError (errno));
        // End of file before size is reached means the file shrank; the loop stops and the check
        // below reports it.
        if (count == 0)
            break;
        done += (size_t) count;
    }

    // One more byte is probed at offset size to catch growth. If status said 100 bytes and the
    // file now holds 101, done is 100, the probe returns 1, and this throws.
    char extra = 0;
    if (done != size || readAt (file.descriptor.get(), &extra, 1, (off_t) size) != 0)
        throw failure (name.getFullPathName() + " changed while it was read");
}

juce::MemoryBlock readWhole (const OpenFile& file, const juce::File& name)
{
    // The block is sized from the recorded st_size. An empty file reads nothing, the probe returns
    // 0, and an empty block comes back.
    juce::MemoryBlock bytes ((size_t) file.status.st_size);
    readExactly (file, bytes.getData(), name);
    return bytes;
}

juce::MemoryBlock readRegularFile (const juce::File& file, juce::int64 limit)
{
    // The descriptor belongs to a temporary OpenFile and is closed when this returns or throws.
    return readWhole (openRegularFile (file, limit), file);
}

void writeDurably (const Descriptor& descriptor, const void* data, size_t size, mode_t mode, const juce::File& name)
{
    size_t written = 0;
    while (written < size)
    {
        const auto count = ::write (descriptor.get(), static_cast<const char*> (data) + written, size - written);
        if (count < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so it is reported as ENOSPC.
        if (count <= 0)
            throw failure ("cannot write " + name.getFullPathName() + ": " + systemError (count < 0 ? errno : ENOSPC));
        written += (size_t) count;
    }

    // fchmod after writing gives exactly mode whatever the umask did at open. fsync puts the bytes
    // on disk before success is reported.
    if (::fchmod (descriptor.get(), mode) != 0 || ::fsync (descriptor.get()) != 0)
        throw failure ("cannot write " + name.getFullPathName() + ": " + systemError (errno));
}

void writeNewFile (const juce::File& file, const void* data, size_t size, mode_t mode)
{
    const auto path = file.getFullPathName();
    // O_EXCL with O_NOFOLLOW fails with EEXIST for anything at the path, a dangling link included.
    const Descriptor descriptor (::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));

    if (descriptor.get() < 0)
        throw failure (errno == EEXIST ? path + " already exists; it is never written over"
                                       : "cannot create " + path + ": " + systemError (errno));

    try
    {
        writeDurably (descriptor, data, size, mode, file);
    }
    catch (...)
    {
        ::unlink (path.toRawUTF8());
        // The file this call created is unlinked before the original error is rethrown.
        throw;
    }
}

bool pathTaken (const juce::File& file)
{
    struct stat status;
    // lstat does not follow a link, so a dangling link still counts as taken.
    return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0;
}

namespace
{
struct DigestContext
{
    std::unique_ptr<EVP_MD_CTX, decltype (&EVP_MD_CTX_free)> context { EVP_MD_CTX_new(), EVP_MD_CTX_free };

    DigestContext()
    {
        // The constructor throws when allocating or initialising the context fails; the unique_ptr
        // frees the context either way.
        if (context == nullptr || EVP_DigestInit_ex (context.get(), EVP_sha256(), nullptr) != 1)
            throw failure ("SHA-256 is not available");
    }

    void add (const void* data, size_t size) { EVP_DigestUpdate (context.get(), data, size); }

    juce::String finish()
    {
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex (context.get(), hash, &length);
        // A separator of 0 gives contiguous hex digits: 32 bytes become 64 digits.
        return juce::String::toHexString (hash, (int) length, 0);
    }
};
} // namespace

juce::String sha256Hex (const void* data, size_t size)
{
    DigestContext digest;
    digest.add (data, size);
    return digest.finish();
}

juce::String sha256Hex (const OpenFile& file, const juce::File& name)
{
    DigestContext digest;
    // A 64 KiB buffer is reused, so the file is hashed in chunks rather than held in memory. Only
    // the recorded st_size bytes are hashed.
    std::vector<char> buffer (1 << 16);
    const auto size = (off_t) file.status.st_size;

    for (off_t offset = 0; offset < size;)
    {
        const auto count = readAt (file.descriptor.get(), buffer.data(), (size_t) std::min<off_t> ((off_t) buffer.size(), size - offset), offset);
        if (count < 0)
            throw failure ("cannot read " + name.getFullPathName() + ": " + systemError (errno));
        if (count == 0)
            throw failure (name.getFullPathName() + " changed while it was read");

        digest.add (buffer.data(), (size_t) count);
        offset += count;
    }

    return digest.finish();
}

std::string printable (const std::string& text)
{
    std::string shown;

    for (size_t i = 0; i < text.size();)
    {
        const auto byte = (unsigned char) text[i];
        // The sequence length comes from the lead byte: F0 to F4 give 4, E0 to EF give 3, C2 to DF
        // give 2, and anything else gives 1. For example, "é" is C3 A9, gives 2, is valid and is
        // kept.
        const size_t length = byte >= 0xf0 && byte <= 0xf4 ? 4 : byte >= 0xe0 && byte <= 0xef ? 3 : byte >= 0xc2 && byte <= 0xdf ? 2 : 1;

        // A whole multi-byte character stays as it is, unless it is one of
        // the C1 control characters (U+0080 to U+009F).
        if (length > 1 && i + length <= text.size() && juce::CharPointer_UTF8::isValidString (text.c_str() + i, (int) length)
            && ! (byte == 0xc2 && (unsigned char) text[i + 1] < 0xa0))
        {
            shown.append (text, i, length);
            i += length;
            continue;
        }

        // A byte not kept as part of a whole character is escaped on its own. A lone C3 at the end
        // becomes "\xc3", a tab becomes "\x09", and 7F becomes "\x7f".
        if (byte == '\\')
            shown += "\\\\";
        else if (byte == '\n')
            shown += "\\n";
        else if (byte < 0x20 || byte >= 0x7f)
            shown += juce::String::formatted ("\\x%02x", byte).toStdString();
        else
            shown += (char) byte;

        ++i;
    }

    return shown;
}
