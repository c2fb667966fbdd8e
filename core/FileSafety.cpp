#include "Internal.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <system_error>

namespace qv
{
namespace
{
    bool reservedDeviceName (const juce::String& component)
    {
        const auto stem = component.upToFirstOccurrenceOf (".", false, false).trim().toUpperCase();

        // "(COM|LPT)[1-9]" tested by hand: this runs for every component of
        // every path in a package, where even a compiled regular expression
        // costs more than the rest of the path rules together.
        const bool numberedPort = stem.length() == 4 && (stem.startsWith ("COM") || stem.startsWith ("LPT"))
                                  && stem[3] >= '1' && stem[3] <= '9';

        return stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || numberedPort;
    }

    bool safeComponent (const juce::String& component)
    {
        if (component.containsAnyOf ("<>\"|?*") || component.isEmpty() || component == "." || component == "..")
            return false;

        if (component.endsWithChar ('.') || component.endsWithChar (' '))
            return false;

        for (auto c : component)
            if (c < 0x20 || c == 0x7f)
                return false;

        return ! reservedDeviceName (component);
    }

    bool isSymbolicLink (const juce::String& path)
    {
        struct stat status;
        return ::lstat (path.toRawUTF8(), &status) == 0 && S_ISLNK (status.st_mode);
    }
} // namespace

size_t utf8SequenceLength (const char* bytes, size_t size)
{
    if (size == 0)
        return 0;

    const auto* b = reinterpret_cast<const unsigned char*> (bytes);
    const auto continuation = [&] (size_t i, unsigned char low, unsigned char high)
    {
        return i < size && b[i] >= low && b[i] <= high;
    };

    // The well-formed byte sequences of the Unicode standard, table 3-7.
    if (b[0] <= 0x7f)
        return 1;

    if (b[0] >= 0xc2 && b[0] <= 0xdf)
        return continuation (1, 0x80, 0xbf) ? 2 : 0;

    if (b[0] >= 0xe0 && b[0] <= 0xef)
    {
        const unsigned char low = b[0] == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = b[0] == 0xed ? 0x9f : 0xbf;
        return continuation (1, low, high) && continuation (2, 0x80, 0xbf) ? 3 : 0;
    }

    if (b[0] >= 0xf0 && b[0] <= 0xf4)
    {
        const unsigned char low = b[0] == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = b[0] == 0xf4 ? 0x8f : 0xbf;
        return continuation (1, low, high) && continuation (2, 0x80, 0xbf) && continuation (3, 0x80, 0xbf) ? 4 : 0;
    }

    return 0;
}

bool wellFormedUtf8 (const char* bytes, size_t size)
{
    for (size_t i = 0; i < size;)
    {
        const auto length = utf8SequenceLength (bytes + i, size - i);
        if (length == 0 || bytes[i] == 0)
            return false;

        i += length;
    }

    return true;
}

bool safePath (const juce::String& path)
{
    // Malformed text is never a safe path, and JUCE's own functions below must
    // not see it.
    const auto* bytes = path.toRawUTF8();
    if (! wellFormedUtf8 (bytes, std::strlen (bytes)))
        return false;

    if (path.isEmpty() || path.length() > 700 || path.startsWithChar ('/') || path.containsAnyOf ("\\:"))
        return false;

    // Empty components count: "a//b" and "a/" are refused.
    juce::StringArray components;
    components.addTokens (path, "/", "");

    for (const auto& component : components)
        if (! safeComponent (component))
            return false;

    return true;
}

bool occupied (const juce::File& path)
{
    struct stat status;
    return ::lstat (path.getFullPathName().toRawUTF8(), &status) == 0;
}

void safeAncestors (const juce::File& file)
{
    auto current = file.getFullPathName();

    while (current.isNotEmpty())
    {
        if (isSymbolicLink (current))
            throw Failure ("A destination contains a symbolic link: " + current);

        const auto parent = juce::File (current).getParentDirectory().getFullPathName();
        if (parent == current)
            break;

        current = parent;
    }
}

juce::String digest (const juce::File& file)
{
    std::unique_ptr<FILE, decltype (&std::fclose)> stream (std::fopen (file.getFullPathName().toRawUTF8(), "rb"), &std::fclose);
    struct stat status;
    require (stream != nullptr && ::fstat (fileno (stream.get()), &status) == 0 && ! S_ISDIR (status.st_mode),
             "Cannot read " + file.getFileName());

    std::unique_ptr<EVP_MD_CTX, decltype (&EVP_MD_CTX_free)> context (EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    require (context != nullptr && EVP_DigestInit_ex (context.get(), EVP_sha256(), nullptr) == 1, "Cannot read " + file.getFileName());

    // On the stack: a fresh heap buffer of this size per file would be mapped
    // and cleared by the system each time, costing about as much as the reading.
    unsigned char buffer[65536];

    for (;;)
    {
        const auto count = std::fread (buffer, 1, sizeof (buffer), stream.get());
        if (count > 0)
            EVP_DigestUpdate (context.get(), buffer, count);

        if (count < sizeof (buffer))
        {
            require (std::ferror (stream.get()) == 0, "Cannot read " + file.getFileName());
            break;
        }
    }

    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex (context.get(), hash, &length);
    return juce::String::toHexString (hash, (int) length, 0);
}

juce::String fileError (const juce::String& message, const juce::File& file, const juce::Result& result)
{
    const auto path = file.getFullPathName();
    return message + "\r\n" + path + "\r\nPath length: " + juce::String (path.length()) + "\r\n" + result.getErrorMessage();
}

// The home folder as "~", so the line stays short and reads as the user knows it.
juce::String shownFolder (const juce::File& folder)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    if (folder == home)
        return "~";

    if (folder.isAChildOf (home))
        return "~/" + folder.getRelativePathFrom (home);

    return folder.getFullPathName();
}

namespace
{
    // The system's text for the error ("Permission denied"); a step that
    // failed without one reads as an input/output error, never "Success".
    juce::String systemText (int errorNumber)
    {
        return std::error_code (errorNumber != 0 ? errorNumber : EIO, std::generic_category()).message();
    }
} // namespace

// As it ends a line: "permission denied".
juce::String systemReason (int errorNumber)
{
    const auto reason = systemText (errorNumber);
    return reason.substring (0, 1).toLowerCase() + reason.substring (1);
}

FileFailure::FileFailure (const juce::String& message, const juce::File& folder, int errorNumber)
    : Failure (message + "\n" + shownFolder (folder) + ": " + systemReason (errorNumber))
    , fullDetails (fileError (message, folder, juce::Result::fail (systemText (errorNumber))).fromFirstOccurrenceOf ("\r\n", false, false))
{
}

void requireFileStep (bool condition, const juce::String& message, const juce::File& folder)
{
    const auto errorNumber = errno;

    if (! condition)
        throw FileFailure (message, folder, errorNumber);
}

void write (const juce::File& file, const juce::String& text)
{
    safeAncestors (file);

    // What File::replaceWithText does, but checked: it ignores a failed write
    // and would put a cut-off file in the target's place.
    juce::MemoryOutputStream bytes;
    bytes.writeText (text, false, false, "\r\n");

    juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);
    bool written = false;
    int errorNumber = 0; // the reason of the step that failed, taken at once
    {
        juce::FileOutputStream stream (temporary.getFile());
        written = stream.openedOk();
        errorNumber = errno;

        if (written)
        {
            // A short write fails without a reason of the system's.
            errno = 0;
            written = bytes.getDataSize() == 0 || stream.write (bytes.getData(), bytes.getDataSize());
            errorNumber = errno != 0 ? errno : ENOSPC;
        }

        if (written)
        {
            errno = 0;
            stream.flush();
            written = stream.getStatus().wasOk();
            errorNumber = errno;
        }
    }

    // A short final write leaves no error status; the size shows it. The
    // system gives no reason then; a full disk is the one to expect.
    if (written && temporary.getFile().getSize() != (juce::int64) bytes.getDataSize())
    {
        written = false;
        errorNumber = ENOSPC;
    }

    // The stream's flush synced the data; syncing the folder makes the rename durable.
    if (written)
    {
        errno = 0;
        written = temporary.overwriteTargetFileWithTemporary() && syncPath (file.getParentDirectory());
        errorNumber = errno;
    }

    if (! written)
        throw FileFailure ("Cannot write installer state.", file.getParentDirectory(), errorNumber);
}

void move (const juce::File& source, const juce::File& destination)
{
    safeAncestors (source);
    safeAncestors (destination);
    require (! occupied (destination), "Update destination is occupied: " + destination.getFileName());

    if (std::rename (source.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
    {
        const auto errorNumber = errno;
        const std::error_code error (errorNumber, std::generic_category());
        throw FileFailure ("Could not move " + source.getFileName() + ": " + error.message(), destination.getParentDirectory(), errorNumber);
    }
}
} // namespace qv
