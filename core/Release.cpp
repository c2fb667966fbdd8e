/*
 * Parses version text of the form major.minor.patch with an optional -beta.N suffix, orders
 * versions by those numbers, and derives a release's package filename, root folder, bundle name
 * and placement folder from its edition, version and platform. require turns a false condition
 * into a thrown Failure carrying the message.
 */
#include "Internal.h"

#include <cstring>
#include <limits>
#include <tuple>

namespace ondrel
{
namespace
{
    // Reads one to six decimal digits at pos; a seventh digit or none at all
    // makes the text invalid.
    std::optional<juce::int32> readNumber (const std::string& text, size_t& pos)
    {
        auto isDigit = [&] (size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };

        if (! isDigit (pos))
            return {};

        juce::int32 value = 0;
        size_t digits = 0;

        while (isDigit (pos))
        {
            if (++digits > 6)
                return {};

            // Six digits at most keep value below 1000000, so it cannot overflow int32; leading
            // zeros are accepted, so "007" reads as 7.
            value = value * 10 + (text[pos++] - '0');
        }

        return value;
    }

    bool readLiteral (const std::string& text, size_t& pos, const char* literal)
    {
        const auto length = std::strlen (literal);

        // pos never passes text.size() here, so compare cannot throw; a remainder too short simply
        // fails to match.
        if (text.compare (pos, length, literal) != 0)
            return false;

        pos += length;
        return true;
    }
} // namespace

std::optional<Version> releaseVersion (const std::string& text)
{
    size_t pos = 0;
    auto major = readNumber (text, pos);
    if (! major || ! readLiteral (text, pos, "."))
        return {};

    auto minor = readNumber (text, pos);
    if (! minor || ! readLiteral (text, pos, "."))
        return {};

    auto patch = readNumber (text, pos);
    if (! patch)
        return {};

    // A stable release takes the largest prerelease number, so 1.2.0 sorts after 1.2.0-beta.3.
    if (pos == text.size())
        return Version { *major, *minor, *patch, std::numeric_limits<juce::int32>::max() };

    if (! readLiteral (text, pos, "-beta."))
        return {};

    auto beta = readNumber (text, pos);
    if (! beta || pos != text.size())
        return {};

    return Version { *major, *minor, *patch, *beta };
}
} // namespace ondrel

namespace qv
{
Failure::Failure (const juce::String& message)
    : std::runtime_error (message.toStdString())
{
}

void require (bool condition, const juce::String& message)
{
    if (! condition)
        throw Failure (message);
}

int compareVersions (const juce::String& a, const juce::String& b)
{
    const auto first = ondrel::releaseVersion (a.toStdString());
    const auto second = ondrel::releaseVersion (b.toStdString());
    require (first.has_value() && second.has_value(), "Invalid version.");

    const auto key = [] (const ondrel::Version& v) { return std::tie (v.major, v.minor, v.patch, v.prerelease); };

    if (key (*first) < key (*second))
        return -1;

    // Numbers compare field by field, so comparing 1.10.0 with 1.9.0 gives 1, where text order
    // would not.
    return key (*second) < key (*first) ? 1 : 0;
}

bool Release::isBeta() const
{
    return version.contains ("-beta.");
}

juce::String Release::filename() const
{
    // Any platform other than macos-universal gets the Windows name.
    const juce::String platformPart = platform == "macos-universal" ? "macOS-Universal" : "Windows-x64";
    const juce::String channel = isBeta() ? "-BETA.zip" : "-STABLE.zip";
    return "Ondrel-Maravel-" + edition + "-" + version + "-" + platformPart + channel;
}

juce::String Release::root() const
{
    // Both channel suffixes end in ".zip", so dropping four characters leaves the name up to
    // -STABLE or -BETA.
    return filename().dropLastCharacters (4);
}

juce::String Release::bundle() const
{
    return "Maravel " + edition + (isBeta() ? " Beta" : "");
}

juce::String Release::placement() const
{
    return juce::String ("Tessaly") + (isBeta() ? " Beta" : "");
}
} // namespace qv
