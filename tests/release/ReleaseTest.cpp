/*
 * Checks release version parsing, ordering and naming. ondrel::releaseVersion accepts only
 * MAJOR.MINOR.PATCH with an optional "-beta.N", at most six digits in each number.
 * qv::compareVersions orders two version texts and fails on invalid ones. qv::Release derives
 * file, folder, bundle and placement names from its version, edition and platform. A final test
 * checks that qv::require carries its UTF-8 sentence into the failure.
 */
#include <core/Core.h>
#include <support/TestSupport.h>

namespace
{
struct VersionCase
{
    const char* text;
    bool valid;
    // Invalid cases set only text and valid, so these stay 0 and are never compared.
    int major = 0, minor = 0, patch = 0, prerelease = 0;
};

// The largest int is the prerelease value for a version without "-beta", so it sorts after every
// beta of the same version.
constexpr int stable = 2147483647;

TEST (release_version, grammar)
{
    // Leading zeros are accepted ("007" gives 7), 999999 is the largest part (1000000 fails), and
    // only lowercase "beta." followed by digits alone is a prerelease.
    const VersionCase cases[] = {
        { "0.0.0", true, 0, 0, 0, stable },
        { "1.4.0", true, 1, 4, 0, stable },
        { "999999.999999.999999", true, 999999, 999999, 999999, stable },
        { "007.01.2", true, 7, 1, 2, stable },
        { "1.2.3-beta.0", true, 1, 2, 3, 0 },
        { "2.0.0-beta.3", true, 2, 0, 0, 3 },
        { "1.2.3-beta.999999", true, 1, 2, 3, 999999 },
        { "", false },
        { "1.2", false },
        { "1.2.3.4", false },
        { "v1.2.3", false },
        { " 1.2.3", false },
        { "1.2.3 ", false },
        { "1.2.3-beta", false },
        { "1.2.3-beta.", false },
        { "1.2.3-beta.1a", false },
        { "1.2.3-BETA.1", false },
        { "1.2.3-rc.1", false },
        { "1234567.0.0", false },
        { "1000000.0.0", false },
        { "1.2.3-beta.1234567", false },
        { "1..3", false },
        { "-1.2.3", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto version = ondrel::releaseVersion (c.text);
        // ASSERT ends the whole test at the first case whose validity differs, so the fields below
        // are never read from an empty optional.
        ASSERT_EQ (version.has_value(), c.valid);

        if (version)
        {
            EXPECT_EQ (version->major, c.major);
            EXPECT_EQ (version->minor, c.minor);
            EXPECT_EQ (version->patch, c.patch);
            EXPECT_EQ (version->prerelease, c.prerelease);
        }
    }
}

TEST (release_version, ordering)
{
    struct Case { const char* a; const char* b; int expected; };
    // Betas compare as numbers (2 before 10), any beta sorts before its release, and leading zeros
    // are ignored, so "1.02.3" equals "1.2.3".
    const Case cases[] = {
        { "0.0.0", "0.0.1-beta.0", -1 },
        { "1.2.3-beta.0", "1.2.3-beta.1", -1 },
        { "1.2.3-beta.2", "1.2.3-beta.10", -1 },
        { "1.2.3-beta.999999", "1.2.3", -1 },
        { "1.2.3-beta.9", "1.2.3", -1 },
        { "1.2.4-beta.1", "1.2.3", 1 },
        { "1.2.3", "1.2.3", 0 },
        { "1.2.3", "1.2.3-beta.5", 1 },
        { "1.2.3-beta.5", "1.2.3", -1 },
        { "1.02.3", "1.2.3", 0 },
        { "2.0.0", "1.999999.999999", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.a) + " vs " + c.b);
        EXPECT_EQ (qv::compareVersions (c.a, c.b), c.expected);
    }
}

TEST (release_version, invalid_text_in_comparison_fails)
{
    // Invalid text on either side fails, even when both sides are identical.
    EXPECT_FAILURE (qv::compareVersions ("", "1.2.3"), "Invalid version.");
    EXPECT_FAILURE (qv::compareVersions ("1.2.3", "1.2"), "Invalid version.");
    EXPECT_FAILURE (qv::compareVersions ("1.2", "1.2"), "Invalid version.");
}

TEST (release_names, derived_from_identity)
{
    struct Case
    {
        qv::Release release;
        const char *filename, *root, *bundle, *placement;
    };

    // A platform other than macos-universal, such as "linux-anything", still gives Windows-x64
    // names; a beta version gives a BETA suffix and appends " Beta" to both bundle and placement.
    const Case cases[] = {
        { { "1.4.0", "", "Free", "macos-universal", "" },
          "Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE.zip", "Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE",
          "Maravel Free", "Tessaly" },
        { { "2.0.0-beta.3", "", "Premium", "windows-x64", "" },
          "Ondrel-Maravel-Premium-2.0.0-beta.3-Windows-x64-BETA.zip", "Ondrel-Maravel-Premium-2.0.0-beta.3-Windows-x64-BETA",
          "Maravel Premium Beta", "Tessaly Beta" },
        { { "1.0.0-beta.1", "", "Free", "macos-universal", "" },
          "Ondrel-Maravel-Free-1.0.0-beta.1-macOS-Universal-BETA.zip", "Ondrel-Maravel-Free-1.0.0-beta.1-macOS-Universal-BETA",
          "Maravel Free Beta", "Tessaly Beta" },
        { { "3.1.2", "", "Premium", "linux-anything", "" },
          "Ondrel-Maravel-Premium-3.1.2-Windows-x64-STABLE.zip", "Ondrel-Maravel-Premium-3.1.2-Windows-x64-STABLE",
          "Maravel Premium", "Tessaly" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.filename);
        EXPECT_EQ (c.release.filename(), c.filename);
        EXPECT_EQ (c.release.root(), c.root);
        EXPECT_EQ (c.release.bundle(), c.bundle);
        EXPECT_EQ (c.release.placement(), c.placement);
    }
}

TEST (failure, carries_the_sentence_as_utf8)
{
    // The sentence is built from UTF-8 bytes, so the failure must give back the same two-byte é.
    EXPECT_FAILURE (qv::require (false, juce::String (juce::CharPointer_UTF8 ("Caf\xc3\xa9 closed."))), "Caf\xc3\xa9 closed.");
    EXPECT_NO_THROW (qv::require (true, "unused"));
}
} // namespace
