// The download bar during a real install, driven through the message loop:
// the maker's development service offers a release whose package takes many
// chunks, and the paced relay in front of it lets the package through piece
// by piece when the test says so. This suite's engine asks the relay, on
// VIEW_TEST_PORT; the service listens behind it on VIEW_UPSTREAM_PORT. HOME
// is a temporary folder.

#include "AppTestSupport.h"

#include <orchestration/OrchestrationFixture.h>

#include <algorithm>
#include <string>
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

TEST (download_bar, cancel_beside_it_stops_the_download_keeps_its_bytes_and_the_next_install_resumes)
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
    auto& cancel = InstallerViewProbe::cancelButton (view);

    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy() && InstallerViewProbe::hasRelease (view); }, 30000))
        << InstallerViewProbe::status (view);
    EXPECT_FALSE (cancel.isVisible());

    // A close refused while busy says why: outside a download, wait.
    {
        juce::WaitableEvent proceed;
        InstallerViewProbe::task (view, [&] { proceed.wait(); });
        view.refuseClose();
        EXPECT_EQ (InstallerViewProbe::status (view), "Wait until the install finishes.");
        EXPECT_FALSE (cancel.isVisible());
        proceed.signal();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }));
    }

    c.installButton.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return view.isBusy(); }));
    const auto size = relay.awaitDownload();
    ASSERT_GT (size, 1 << 20);

    // The control shows as the download begins, before a byte has come, and
    // a close refused now points at it.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return cancel.isVisible(); }));
    view.refuseClose();
    EXPECT_EQ (InstallerViewProbe::status (view), "Cancel the download first (Escape).");

    const juce::int64 sent = 3 * 65536;
    relay.send (sent);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return bar.isVisible() && bar.getFraction() == (double) sent / (double) size; }));

    cancel.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }, 30000));
    EXPECT_EQ (InstallerViewProbe::status (view), "Download cancelled.");
    EXPECT_FALSE (cancel.isVisible());
    EXPECT_FALSE (bar.isVisible());
    EXPECT_TRUE (c.installButton.isEnabled());

    // The bytes wait in the state folder; nothing was staged or installed.
    const auto waiting = qv::waitingDownload ("Free");
    ASSERT_TRUE (waiting.has_value());
    EXPECT_EQ (waiting->bytes, sent);
    EXPECT_TRUE (home.stagingFolders().isEmpty());
    EXPECT_EQ (qv::installedVersion ("Free"), "");

    // The next install asks only for the rest, and the control is gone once
    // the download has ended, for the whole transaction.
    relay.release();
    c.installButton.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return view.isBusy(); }));
    bool shownAfterDownload = false;
    ASSERT_TRUE (runMessageLoopUntil ([&]
                                      {
                                          // The download has ended before this line is logged.
                                          if (InstallerViewProbe::log (view).contains ("Verifying signed package"))
                                          {
                                              InstallerViewProbe::tick (view);
                                              shownAfterDownload = shownAfterDownload || cancel.isVisible();
                                          }
                                          return ! view.isBusy();
                                      },
                                      120000));
    EXPECT_FALSE (shownAfterDownload);
    EXPECT_EQ (InstallerViewProbe::status (view), "Installed 1.4.0 / Free. Reopen your DAW and rescan plugins if needed.");
    EXPECT_FALSE (qv::waitingDownload ("Free").has_value());

    const auto log = service.stop();
    EXPECT_EQ (std::count (log.begin(), log.end(), "GET /api/download/maravel-free 206"), 1);
}
} // namespace
