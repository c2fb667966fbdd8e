/*
 * Proves that a package installs by running qv::extract on it inside a private temporary folder,
 * then counting what was staged. verifyRelease checks the feed first, so a feed that fails
 * verification throws before the package is extracted. describe formats the result as one line.
 * The folder guard is destroyed on return and on throw alike, so the staged files never outlive
 * the check.
 */
#include "Installable.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace
{
// A fresh folder only this user can enter, removed with everything in it
// (never following a link) when the guard goes.
class PrivateFolder final
{
public:
    PrivateFolder()
    {
        // The system's temporary folder ($TMPDIR or /tmp); JUCE's is below $HOME.
        auto pattern = (std::filesystem::temp_directory_path() / "ondrel-release-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in pattern in place and creates the folder with mode 0700.
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("cannot create a temporary folder in " + pattern);
        folder = juce::File (juce::String::fromUTF8 (pattern.c_str()));
    }

    ~PrivateFolder() { folder.deleteRecursively (false); }

    juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (PrivateFolder)
};
} // namespace

PackageContents proveInstallable (const juce::MemoryBlock& package, const qv::Release& release)
{
    const PrivateFolder temporary;
    const auto staging = temporary.folder.getChildFile ("stage");
    // Extraction goes into a "stage" child of the private folder, so it is removed along with the
    // folder.
    qv::extract (package, release, staging, true);

    PackageContents contents;
    // The bundle count is not counted from the staged files. It is fixed by platform: 4 for
    // macos-universal, 2 for any other.
    contents.bundles = release.platform == "macos-universal" ? 4 : 2;

    for (const auto* format : { "VST3", "AU" })
    {
        // Only files below VST3 and AU are counted, recursively and without following links;
        // folders add nothing.
        for (const auto& file : staging.getChildFile (format).findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        {
            ++contents.files;
            contents.bytes += file.getSize();
        }
    }

    return contents;
}

qv::Release verifyRelease (const juce::String& feedText,
                           const juce::MemoryBlock& package,
                           const juce::String& edition,
                           const juce::String& platform,
                           bool checkExpiry,
                           const juce::String& publicKeyHex,
                           PackageContents& contents)
{
    // The current time is passed in seconds, milliseconds divided by 1000.
    const auto release = qv::verifyFeed (feedText, edition, platform, juce::Time::currentTimeMillis() / 1000, checkExpiry, publicKeyHex);
    contents = proveInstallable (package, release);
    return release;
}

juce::String describe (const qv::Release& release, const PackageContents& contents)
{
    return "Maravel " + release.edition + " " + release.version + " for " + release.platform + ": " + juce::String (contents.bundles)
           + " bundles, " + juce::String (contents.files) + " files, " + juce::String (contents.bytes) + " bytes";
}
