#include "../core/Internal.h"

#include <limits>

namespace qv
{
namespace
{
    const char* const audioHostNames[] = {
        "logic pro", "reaper", "ableton live", "live", "fl studio", "fl64", "pro tools", "protools",
        "cubase", "nuendo", "studio one", "studioone", "bitwig studio", "bitwigstudio", "bitwigaudioengine",
        "garageband", "mainstage", "reason", "cakewalk", "waveform", "audition", "mixcraft",
    };

    constexpr int listerTimeoutMs = 5000;
    constexpr size_t listerOutputLimit = 16 * 1024 * 1024;

    // Lines end at LF, CR LF or a lone CR; nothing is trimmed.
    juce::StringArray outputLines (const juce::String& output)
    {
        juce::StringArray lines;
        auto text = output.getCharPointer();
        auto lineStart = text;

        while (! text.isEmpty())
        {
            const auto c = *text;

            if (c == '\r' || c == '\n')
            {
                lines.add (juce::String (lineStart, text));
                ++text;
                if (c == '\r' && *text == '\n')
                    ++text;
                lineStart = text;
            }
            else
            {
                ++text;
            }
        }

        if (! lineStart.isEmpty())
            lines.add (juce::String (lineStart));

        return lines;
    }

    // The name a process runs under: its application bundle's name when it runs
    // from inside one, else the last component of its command.
    juce::String candidateName (const juce::String& line)
    {
        const juce::String bundleMarker (".app/Contents/MacOS/");
        const auto marker = line.indexOf (bundleMarker);
        const auto command = marker >= 0 ? line.substring (0, marker) : line;
        return command.fromLastOccurrenceOf ("/", false, false);
    }
} // namespace

bool audioProcessName (juce::String name)
{
    name = name.toLowerCase();

    for (const juce::String host : audioHostNames)
    {
        if (name == host || name.startsWith (host + " ") || name.startsWith (host + "-"))
            return true;

        if (name.startsWith (host) && name[host.length()] >= '0' && name[host.length()] <= '9')
            return true;
    }

    return false;
}

juce::String runningDaws()
{
    // Only a lister that ends by itself, successfully and in time, has listed
    // every process: one killed half-way may have printed any part of the list.
    const auto lister = runChild (juce::File ("/bin/ps"), { "-axo", "comm=" }, listerOutputLimit, listerTimeoutMs);
    require (lister.succeeded && ! lister.outputCut, "Cannot check running audio apps.");

    juce::StringArray running;

    for (const auto& line : outputLines (textOfOutput (lister.output, std::numeric_limits<int>::max())))
    {
        const auto candidate = candidateName (line);

        if (audioProcessName (candidate) && ! running.contains (candidate, false))
            running.add (candidate);
    }

    return running.joinIntoString (", ");
}
} // namespace qv
