#include "Internal.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace qv
{
namespace
{
    bool reservedDeviceName (const juce::String& component)
    {
        const auto stem = component.upToFirstOccurrenceOf (".", false, false).trim().toUpperCase();
        return stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || matches (stem, "(COM|LPT)[1-9]");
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

    bool existsUnfollowed (const juce::File& file)
    {
        struct stat status;
        return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0;
    }
} // namespace

bool safePath (const juce::String& path)
{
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

    std::vector<unsigned char> buffer (1 << 20);

    for (;;)
    {
        const auto count = std::fread (buffer.data(), 1, buffer.size(), stream.get());
        if (count > 0)
            EVP_DigestUpdate (context.get(), buffer.data(), count);

        if (count < buffer.size())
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

void write (const juce::File& file, const juce::String& text)
{
    safeAncestors (file);
    require (file.replaceWithText (text, false, false, "\r\n"), "Cannot write installer state.");
}

void move (const juce::File& source, const juce::File& destination)
{
    safeAncestors (source);
    safeAncestors (destination);
    require (! existsUnfollowed (destination), "Update destination is occupied: " + destination.getFileName());

    if (std::rename (source.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
        throw Failure ("Could not move " + source.getFileName() + ": " + std::error_code (errno, std::generic_category()).message());
}
} // namespace qv
