// The download bar during a real install, driven through the message loop:
// the maker's development service offers a release whose package takes many
// chunks, and the paced relay in front of it lets the package through piece
// by piece when the test says so. This suite's engine asks the relay, on
// VIEW_TEST_PORT; the service listens behind it on VIEW_UPSTREAM_PORT. HOME
// is a temporary folder.

#include "AppTestSupport.h"

#include <orchestration/OrchestrationFixture.h>

#include <algorithm>
#include <vector>

using testing_support::runMessageLoopUntil;

namespace
{
TEST (download_bar, rises_with_the_bytes_received_and_is_hidden_before_and_after_the_download)
{
    const orchestration_testing::Home home;
    home.publishLarge ("Free", "1.4.0", 1 << 20);

    orchestration_testing::DevelopmentService service (VIEW_UPSTREAM_PORT, home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();
    orchestration_testing::PacedRelay relay (VIEW_TEST_PORT, VIEW_UPSTREAM_PORT);
    ASSERT_TRUE (relay.listening()) << relay.firstLine();

    InstallerView view (true);
    const auto c = InstallerViewProbe::controls (view);
    auto& bar = InstallerViewProbe::downloadBar (view);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy() && InstallerViewProbe::hasRelease (view); }, 30000))
        << InstallerViewProbe::status (view);
    EXPECT_FALSE (bar.isVisible());

    c.installButton.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return view.isBusy(); }));

    // The download has begun, and not one byte of it has come.
    const auto size = relay.awaitDownload();
    ASSERT_GT (size, 1 << 20);
    InstallerViewProbe::tick (view);
    EXPECT_FALSE (bar.isVisible());

    // Piece by piece, in whole chunks: the bar shows each new total once the
    // timer has taken it, and only ever rises.
    std::vector<double> shown;
    juce::int64 sent = 0;

    for (const juce::int64 piece : { 65536, 3 * 65536, 5 * 65536 })
    {
        sent += piece;
        SCOPED_TRACE (sent);
        relay.send (piece);

        const auto expected = (double) sent / (double) size;
        ASSERT_TRUE (runMessageLoopUntil ([&]
                                          {
                                              if (bar.isVisible() && (shown.empty() || shown.back() != bar.getFraction()))
                                                  shown.push_back (bar.getFraction());
                                              return bar.isVisible() && bar.getFraction() == expected;
                                          }));
        EXPECT_TRUE (InstallerViewProbe::status (view).startsWith ("Downloading / ")) << InstallerViewProbe::status (view);
    }

    EXPECT_TRUE (std::is_sorted (shown.begin(), shown.end()));
    EXPECT_GT (shown.front(), 0.0);
    EXPECT_LT (shown.back(), 1.0);

    relay.release();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }, 120000));
    EXPECT_EQ (InstallerViewProbe::status (view), "Installed 1.4.0 / Free. Reopen your DAW and rescan plugins if needed.");
    EXPECT_FALSE (bar.isVisible());
}
} // namespace
