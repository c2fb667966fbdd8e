/*
 * Tests how qv::installedVersion reads an edition's version from a signed receipt in the state
 * folder under a temporary HOME. Each test builds a Home, writes receipts made by
 * signed_feeds::signedFeed, and expects the version or an empty string. A receipt that is missing,
 * unverifiable, for another product or platform, a folder, or a symbolic link reads as not
 * installed.
 */
#include <feed/SignedFeeds.h>

#include <core/Core.h>
#include <platform/Platform.h>
#include <support/TestSupport.h>

namespace
{
using signed_feeds::Payload;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;

// A temporary home whose state folder the receipts go into.
struct Home
{
    TemporaryFolder folder;
    // Declared before state so that stateDirectory is read while HOME points at the temporary
    // folder; members are initialised in declaration order.
    ScopedEnvironment environment { "HOME", folder.path().getFullPathName() };
    juce::File state = qv::stateDirectory();

    void receipt (const juce::String& name, const std::string& text) const
    {
        testing_support::writeText (state.getChildFile (name), signed_feeds::text (text));
    }
};

Payload premium (const std::string& version)
{
    Payload payload;
    payload.product = "maravel-premium";
    payload.version = version;
    return payload;
}

TEST (installed_version, none_without_receipts)
{
    Home home;
    // No state folder exists yet; the check after createDirectory covers an empty one.
    EXPECT_EQ (qv::installedVersion ("Free"), "");
    EXPECT_EQ (qv::installedVersion ("Premium"), "");

    ASSERT_TRUE (home.state.createDirectory());
    EXPECT_EQ (qv::installedVersion ("Free"), "");
}

TEST (installed_version, reads_each_editions_own_receipt)
{
    Home home;
    // A default Payload is the Free 1.4.0 release, so each edition must read its own file to get
    // its own version.
    home.receipt ("free-release.json", signed_feeds::signedFeed (Payload()));
    home.receipt ("premium-release.json", signed_feeds::signedFeed (premium ("2.0.0-beta.1")));

    EXPECT_EQ (qv::installedVersion ("Free"), "1.4.0");
    EXPECT_EQ (qv::installedVersion ("Premium"), "2.0.0-beta.1");
}

TEST (installed_version, a_receipt_that_does_not_verify_reads_as_not_installed)
{
    Payload windows;
    windows.platform = "windows-x64";

    auto altered = signed_feeds::signedFeed (Payload());
    // Changing the first "1.4.0" to "1.5.0" after signing leaves a payload that no longer matches
    // its signature.
    altered.replace (altered.find ("1.4.0"), 5, "1.5.0");

    struct Case
    {
        const char* name;
        std::string text;
        const char* edition;
    };

    const Case cases[] = {
        { "altered", altered, "Free" },
        { "other product", signed_feeds::signedFeed (premium ("1.4.0")), "Free" },
        { "other platform", signed_feeds::signedFeed (windows), "Free" },
        { "edition in lower case", signed_feeds::signedFeed (Payload()), "free" },
        { "not a feed", "{}", "Free" },
        { "empty", "", "Free" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh Home for each case, so no receipt from an earlier case is left in the state
        // folder.
        Home home;
        home.receipt ("free-release.json", c.text);
        EXPECT_EQ (qv::installedVersion (c.edition), "");
    }
}

TEST (installed_version, a_folder_in_place_of_the_receipt_is_none)
{
    Home home;
    ASSERT_TRUE (home.state.getChildFile ("free-release.json").createDirectory());
    EXPECT_EQ (qv::installedVersion ("Free"), "");
}

TEST (installed_version, a_linked_receipt_is_not_read)
{
    Home home;
    home.receipt ("elsewhere.json", signed_feeds::signedFeed (Payload()));
    // Makes free-release.json a link to elsewhere.json, which holds a valid receipt.
    ASSERT_TRUE (home.state.getChildFile ("elsewhere.json").createSymbolicLink (home.state.getChildFile ("free-release.json"), true));
    EXPECT_EQ (qv::installedVersion ("Free"), "");
}

TEST (installed_version, a_receipt_that_expired_long_ago_still_counts)
{
    Home home;
    Payload old;
    old.version = "0.9.0";
    // An expiry of 1 lies far in the past; installedVersion still returns the version.
    old.expires = 1;
    home.receipt ("free-release.json", signed_feeds::signedFeed (old));

    EXPECT_EQ (qv::installedVersion ("Free"), "0.9.0");
}

TEST (installed_version, a_receipt_stored_with_crlf_line_ends_still_verifies)
{
    // Receipts are written as state files; a feed spread over lines comes
    // back with CR LF, which must not disturb the signed payload.
    Home home;
    ASSERT_TRUE (home.state.createDirectory());
    auto feed = signed_feeds::signedFeed (Payload());
    // Spreads the feed over lines so that qv::write stores it with CR LF, as the assert below
    // checks.
    feed.replace (feed.find (", "), 2, ",\n  ");
    feed = "\n" + feed + "\n";

    const auto receipt = home.state.getChildFile ("free-release.json");
    qv::write (receipt, signed_feeds::text (feed));
    ASSERT_TRUE (receipt.loadFileAsString().contains ("\r\n"));

    EXPECT_EQ (qv::installedVersion ("Free"), "1.4.0");
}
} // namespace
