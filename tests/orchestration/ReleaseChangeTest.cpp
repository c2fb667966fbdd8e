// A release published while an install runs: the package that arrives is
// not the one the check named, and the installer says why.

#include "OrchestrationFixture.h"

namespace
{
using namespace orchestration_testing;

// With only 1.4.1 published after the check, the installer must say the release changed; when
// 1.4.2 also appears once the download has begun, it must instead report a hash mismatch with the
// signed release. Either way the install fails, no version of Free is recorded as installed, and
// the VST3 folder stays empty.
TEST (run_install, a_release_published_after_the_check_is_no_tampering)
{
    struct Case
    {
        const char* name;
        std::vector<juce::String> publishedBeforeDownload, publishedDuringDownload;
        std::string failure;
    };

    const Case cases[] = {
        { "1.4.1 published before the download", { "1.4.1" }, {}, "The release changed. Check for updates again." },
        { "and 1.4.2 while it downloads", { "1.4.1" }, { "1.4.2" }, "Downloaded package hash does not match the signed release." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Home home;
        home.publish ("Free", "1.4.0");

        // The later releases, packed now and put in place as a publish would.
        const testing_support::TemporaryFolder aside;
        // Each later release is published into the home now, so it is packed like the first one,
        // and is then moved aside so the service cannot see it yet; the returned files are where
        // the packages wait.
        const auto later = [&] (const std::vector<juce::String>& versions) {
            std::vector<juce::File> packages;
            for (const auto& version : versions)
            {
                const auto package = home.publish ("Free", version);
                packages.push_back (aside.child (package.getFileName()));
                EXPECT_TRUE (package.moveFileTo (packages.back()));
            }
            return packages;
        };
        // Moves the waiting packages back into the releases folder under their own names, which is
        // what makes them visible as newly published.
        const auto publishLater = [&] (const std::vector<juce::File>& packages) {
            for (const auto& package : packages)
                EXPECT_TRUE (package.moveFileTo (home.releases().getChildFile (package.getFileName())));
        };
        const auto before = later (c.publishedBeforeDownload);
        const auto during = later (c.publishedDuringDownload);

        DevelopmentService service (home.releases());
        ASSERT_TRUE (service.listening()) << service.firstLine();
        const auto release = qv::checkRelease ("Free");
        ASSERT_EQ (release.version, "1.4.0");

        publishLater (before);
        bool downloading = false;
        EXPECT_FAILURE (qv::runInstall (release, [] (const juce::String&) {},
                                        [&] (juce::int64, juce::int64) {
                                            // std::exchange returns the flag's old value, so the
                                            // during-download releases are put in place on the
                                            // first call only, however often the callback runs;
                                            // the flag also proves afterwards that the callback
                                            // ran at all.
                                            if (! std::exchange (downloading, true))
                                                publishLater (during);
                                        }),
                        c.failure);

        // Without this check, the second case could pass even if nothing had been published while
        // the package was downloading.
        EXPECT_TRUE (downloading);
        EXPECT_EQ (qv::installedVersion ("Free"), "");
        EXPECT_EQ (engine_testing::treeOf (home.vst3()), engine_testing::Tree {});
    }
}
} // namespace
