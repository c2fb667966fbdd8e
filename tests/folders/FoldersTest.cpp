/*
 * Checks that the state folder and plug-in destinations are computed from HOME on every call, that
 * computing them touches nothing on disk, and that the platform name matches the release feed's.
 */
#include <platform/Platform.h>
#include <support/TestSupport.h>

namespace
{
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;

TEST (folders, follow_home_and_visit_au_first)
{
    TemporaryFolder temporary;

    // Two homes, one with a space in its name, prove the results follow HOME each time instead of
    // being fixed at the first call.
    for (const auto* name : { "first home", "second" })
    {
        const auto home = temporary.child (name);
        ASSERT_TRUE (home.createDirectory());
        ScopedEnvironment environment ("HOME", home.getFullPathName());

        EXPECT_EQ (qv::stateDirectory(), home.getChildFile (".config/Ondrel/Installer"));

        const auto destinations = qv::destinations();
        // Exactly two destinations, visited AU first and then VST3.
        ASSERT_EQ (destinations.size(), 2u);
        auto entry = destinations.begin();
        EXPECT_EQ (entry->first, "AU");
        EXPECT_EQ (entry->second, home.getChildFile ("Library/Audio/Plug-Ins/Components"));
        ++entry;
        EXPECT_EQ (entry->first, "VST3");
        EXPECT_EQ (entry->second, home.getChildFile ("Library/Audio/Plug-Ins/VST3"));
    }
}

TEST (folders, computing_them_creates_nothing_and_existing_folders_change_nothing)
{
    TemporaryFolder home;
    ScopedEnvironment environment ("HOME", home.path().getFullPathName());

    const auto state = qv::stateDirectory();
    const auto destinations = qv::destinations();
    // The count ignores hidden entries, so the hidden .config folder is checked separately on the
    // next line.
    EXPECT_EQ (home.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 0);
    EXPECT_FALSE (home.child (".config").exists());

    // Creating the folders and computing them again must give the same values.
    ASSERT_TRUE (state.createDirectory());
    for (const auto& [format, folder] : destinations)
        ASSERT_TRUE (folder.createDirectory());

    EXPECT_EQ (qv::stateDirectory(), state);
    EXPECT_EQ (qv::destinations(), destinations);
}

TEST (folders, platform_is_the_macos_release)
{
    EXPECT_EQ (qv::platformName(), "macos-universal");
}
} // namespace
