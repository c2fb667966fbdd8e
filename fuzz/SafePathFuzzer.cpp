// safePath on any bytes: whatever it accepts must obey every path rule,
// checked here independently, on the bytes themselves.

#include "FuzzSupport.h"

#include <vector>

namespace
{
bool reservedDevice (const std::u32string& component)
{
    // The stem is the text before the first dot, trimmed of spaces at both ends. Example: " com9
    // .dll" gives "COM9", reserved; "COM10" has five characters and is not.
    auto stem = component.substr (0, component.find (U'.'));
    while (! stem.empty() && stem.front() == U' ')
        stem.erase (0, 1);
    while (! stem.empty() && stem.back() == U' ')
        stem.pop_back();

    std::string upper;
    for (auto c : stem)
    {
        // Any non-ASCII character means not reserved, so only plain letters are uppercased.
        if (c > 0x7f)
            return false;
        upper += (char) (c >= U'a' && c <= U'z' ? c - 32 : c);
    }

    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;

    return upper.size() == 4 && (upper.compare (0, 3, "COM") == 0 || upper.compare (0, 3, "LPT") == 0) && upper[3] >= '1'
           && upper[3] <= '9';
}

// The first rule the path breaks, or nothing.
std::optional<std::string> brokenRule (const std::string& bytes)
{
    const auto points = fuzzing::codePoints (bytes);
    // Malformed UTF-8 or a NUL anywhere breaks the first rule before any other is tested.
    if (! points || points->find (U'\0') != std::u32string::npos)
        return "well-formed UTF-8 without NUL";

    if (points->empty())
        return "not empty";
    // Counted in code points, not bytes.
    if (points->size() > 700)
        return "at most 700 characters";
    if (points->front() == U'/')
        return "relative";

    std::u32string component;
    std::vector<std::u32string> components;
    for (auto c : *points)
    {
        // Backslash and colon are refused anywhere in the path, before it is split.
        if (c == U'\\' || c == U':')
            return "no backslash or colon";
        if (c == U'/')
            components.push_back (std::exchange (component, {}));
        else
            component += c;
    }
    // The last component is added even when empty, so a trailing slash or "a//b" breaks the
    // empty-component rule.
    components.push_back (component);

    for (const auto& part : components)
    {
        if (part.find_first_of (U"<>\"|?*") != std::u32string::npos)
            return "no <>\"|?* in a component";
        if (part.empty())
            return "no empty component";
        if (part == U"." || part == U"..")
            return "no . or .. component";
        // Example: "name./a..b/c d" fails here on "name."; "a..b" and "c d" pass.
        if (part.back() == U'.' || part.back() == U' ')
            return "no component ending in a dot or a space";
        for (auto c : part)
            if (c < 0x20 || c == 0x7f)
                return "no control character";
        if (reservedDevice (part))
            return "no reserved device name";
    }

    return std::nullopt;
}

void writeSeeds (const std::filesystem::path& folder)
{
    // Seeds cover a long real bundle path, device names padded with spaces or lookalikes, a
    // non-ASCII component and dots inside names.
    const char* seeds[] = { "Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE/VST3/Maravel Free.vst3/Contents/MacOS/Maravel Free",
                            "AU/Tessaly.component/Contents/Info.plist",
                            " com9 .dll/a",
                            "COM10/CONSOLE/nul-device",
                            "a/\xc3\x9c\xc2\xa0/b",
                            "name./a..b/c d" };
    int number = 0;
    for (const auto* seed : seeds)
        fuzzing::writeSeed (folder, "path-" + std::to_string (++number), seed);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    return fuzzing::writeSeedsWhenAsked (argc, argv, writeSeeds);
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // A juce::String ends at its first NUL byte: every function, safePath's
    // included, sees only the text before it. Callers refuse NUL in names
    // from outside before they make a juce::String of them.
    auto bytes = fuzzing::text (data, size);
    // The bytes are cut where juce::String would stop, so brokenRule judges the same text safePath
    // saw.
    bytes = bytes.substr (0, bytes.find ('\0'));

    // Only accepted paths are judged; refusing a path that obeys every rule is not a finding.
    if (qv::safePath (fuzzing::juceText (bytes)))
        if (const auto rule = brokenRule (bytes))
            fuzzing::violated ("safePath accepts only paths that obey every rule", "broken rule: " + *rule);

    return 0;
}
