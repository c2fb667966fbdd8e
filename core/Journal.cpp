/*
 * Works out where the install journal lives and reads its entries back into real paths on disk.
 * Journal entries are juce::var objects, read with memberText and memberTruth. The staged copy and
 * the backup of a target are siblings named from a transaction id. recoveryTarget checks an
 * entry's format and bundle against the known destinations and the fixed bundle list before giving
 * back the folder to restore.
 */
#include "Internal.h"

#include <filesystem>
#include <system_error>

namespace qv
{
namespace
{
    juce::String suffixFor (const juce::String& format)
    {
        // Any format other than exactly "AU", the empty string included, gets ".vst3".
        return format == "AU" ? ".component" : ".vst3";
    }

    std::filesystem::path nativePath (const juce::File& file)
    {
        return std::filesystem::path (file.getFullPathName().toStdString());
    }
} // namespace

juce::File journalFile (const juce::File& state)
{
    return state.getChildFile ("transaction.json");
}

juce::String memberText (const juce::var& object, const juce::Identifier& name)
{
    return object.getProperty (name, juce::var()).toString();
}

bool memberTruth (const juce::var& object, const juce::Identifier& name)
{
    const auto value = object.getProperty (name, juce::var());
    // Only a real boolean true counts, so the string "true" or the number 1 reads as false.
    return value.isBool() && (bool) value;
}

juce::String bundleFolderName (const juce::String& plugIn, const juce::String& format)
{
    return plugIn + suffixFor (format);
}

juce::File stagedCopy (const juce::File& target, const juce::String& id)
{
    // For example, target "X.vst3" with id "7" gives ".qv-new-7-X.vst3" in the same folder.
    return target.getSiblingFile (".qv-new-" + id + "-" + target.getFileName());
}

juce::File backupOf (const juce::File& target, const juce::String& id)
{
    return target.getSiblingFile (".qv-old-" + id + "-" + target.getFileName());
}

bool removeTree (const juce::File& path)
{
    // std::filesystem removes a link itself and never descends through one.
    std::error_code error;
    std::filesystem::remove_all (nativePath (path), error);
    // Success also needs the path to be gone afterwards.
    return ! error && ! occupied (path);
}

bool knownBundle (const juce::String& bundle, const juce::String& format)
{
    static const char* const plugIns[] = { "Maravel Free Beta", "Maravel Premium Beta", "Tessaly Beta",
                                           "Maravel Free",      "Maravel Premium",      "Tessaly" };

    for (const auto* plugIn : plugIns)
        if (bundle == bundleFolderName (plugIn, format))
            return true;

    return false;
}

juce::File recoveryTarget (const juce::var& entry, const Destinations& destinations)
{
    const auto format = memberText (entry, "format");
    const auto bundle = memberText (entry, "bundle");
    const auto destination = destinations.find (format);
    // Throws unless the format has a destination and the bundle is a listed name with that
    // format's suffix.
    require (destination != destinations.end() && knownBundle (bundle, format), "Unsafe recovery destination.");

    auto folder = destination->second;

    if (const auto* object = entry.getDynamicObject(); object != nullptr && object->hasProperty ("legacySubfolder"))
    {
        const auto legacy = object->getProperty ("legacySubfolder");
        // The flag must be a real bool and is allowed only for VST3; false keeps the destination
        // folder.
        require (legacy.isBool() && format == "VST3", "Unsafe legacy recovery destination.");

        if ((bool) legacy)
            folder = folder.getChildFile ("Ondrel");
    }

    return folder.getChildFile (bundle);
}
} // namespace qv
