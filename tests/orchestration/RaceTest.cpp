// Two whole installs at once against one development service: the one that
// started first holds an older release and is slower, so the newer release is
// installed while it waits between its early checks and its transaction.

#include "OrchestrationFixture.h"

#include <future>
#include <mutex>

namespace
{
using engine_testing::treeOf;
using namespace orchestration_testing;

const std::string verifying ("Verifying signed package and plugin files...");

std::string installed (const juce::String& version, const juce::String& edition)
{
    return ("Installed " + version + " / " + edition + ". Reopen your DAW and rescan plugins if needed.").toStdString();
}

// What an install ended with: its success text or its failure's.
std::string outcomeOf (const std::function<juce::String()>& install)
{
    try
    {
        return install().toStdString();
    }
    catch (const std::exception& failure)
    {
        return failure.what();
    }
}

// The tree without the files of installs still running, their staging
// folders, and without the package the loser keeps in the state folder until
// a check finds another release of its edition.
engine_testing::Tree withoutStaging (engine_testing::Tree tree)
{
    for (auto item = tree.begin(); item != tree.end();)
    {
        const juce::String path (item->first);
        const auto passing = path.contains ("/Installer/stage-") || path.contains ("/Installer/free-download.")
                          || path.contains ("/Installer/premium-download.");
        item = passing ? tree.erase (item) : std::next (item);
    }
    return tree;
}

TEST (install_race, the_older_release_that_loses_the_race_is_refused_under_the_lock_and_changes_nothing)
{
    struct Case
    {
        const char* name;
        const char *olderEdition, *newerEdition;
        std::string message;
    };

    const Case cases[] = {
        { "the same edition", "Premium", "Premium",
          "A newer edition is already installed. Downgrades are blocked.\n"
          "Installed: 1.5.0. Available: 1.4.0. To go back, remove Maravel Premium first." },
        { "the shared Tessaly", "Free", "Premium",
          "The other edition uses a newer shared Tessaly. Downgrade blocked.\n"
          "Installed: Tessaly 1.5.0 with Maravel Premium. Available: 1.4.0. To go back, remove Maravel Premium first." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Home home;
        home.publish (c.olderEdition, "1.4.0");
        DevelopmentService service (home.releases());
        ASSERT_TRUE (service.listening()) << service.firstLine();

        const auto older = qv::checkRelease (c.olderEdition);
        ASSERT_EQ (older.version, "1.4.0");
        home.publish (c.newerEdition, "1.5.0");
        const auto newer = qv::checkRelease (c.newerEdition);
        ASSERT_EQ (newer.version, "1.5.0");

        // The older install passes its early checks and downloads its
        // package, then waits until the newer one has been installed.
        std::promise<void> reached, letGo;
        const auto goAhead = letGo.get_future().share();
        std::once_flag once;
        const auto signalReached = [&] { std::call_once (once, [&] { reached.set_value(); }); };

        Recorder slowRecorder;
        slowRecorder.onLine = [&] (const std::string& line)
        {
            if (line == verifying)
            {
                signalReached();
                goAhead.wait();
            }
        };

        auto slow = std::async (std::launch::async, [&]
        {
            const auto outcome = outcomeOf ([&] { return qv::runInstall (older, slowRecorder.progress()); });
            signalReached(); // also when it ended before it got there
            return outcome;
        });

        reached.get_future().wait();
        const auto fast = outcomeOf ([&] { return qv::runInstall (newer, [] (const juce::String&) {}); });
        const auto afterFast = withoutStaging (home.everything());
        letGo.set_value();

        EXPECT_EQ (fast, installed ("1.5.0", c.newerEdition));
        EXPECT_EQ (slow.get(), c.message);

        // The newer release stays installed, and the loser changed nothing.
        EXPECT_EQ (withoutStaging (home.everything()), afterFast);
        EXPECT_EQ (qv::installedVersion (c.newerEdition), "1.5.0");
        EXPECT_EQ (home.receipt (c.newerEdition).loadFileAsString(), newer.feed);
        EXPECT_EQ (treeOf (home.vst3()), treeOf (home.samples (c.newerEdition, "1.5.0", "VST3")));
        EXPECT_EQ (treeOf (home.components()), treeOf (home.samples (c.newerEdition, "1.5.0", "AU")));
        EXPECT_TRUE (home.stagingFolders().isEmpty());
    }
}
} // namespace
