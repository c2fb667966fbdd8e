/*
 * Tests the installer view through InstallerViewProbe, which reaches its controls, log, status
 * text, download bar and task runner. A task runs a worker function off the message thread. While
 * it runs, the working controls are disabled. Messages it posts go into the log at once, but reach
 * the status label only when the view's timer ticks; the tests either force a tick or wait for one
 * with runMessageLoopUntil. WaitableEvents pace the worker so each assertion sees a known step.
 * Layout rectangles, pixel colours and time stamps are compared against fixed values.
 */
#include "AppTestSupport.h"

#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

using testing_support::runMessageLoopUntil;

namespace
{
// Splits the log at line feeds and drops only truly empty pieces, since false keeps
// whitespace-only lines. The line feed after the last entry therefore yields no element, and an
// entry whose text holds line breaks counts as several lines.
juce::StringArray logLines (InstallerView& view)
{
    auto lines = juce::StringArray::fromTokens (InstallerViewProbe::log (view), "\n", {});
    lines.removeEmptyStrings (false);
    return lines;
}

bool isLogLine (const juce::String& line, const juce::String& text)
{
    // Every regex metacharacter in the text is escaped with a backslash, so the text matches only
    // literally after the shared time-stamp prefix: "Checking for updates..." matches three real
    // dots, not any three characters.
    const std::regex pattern (std::string (testing_support::logLinePattern()) + std::regex_replace (text.toStdString(), std::regex (R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    return std::regex_match (line.toStdString(), pattern);
}

TEST (installer_view, initial_state)
{
    InstallerView view (false);
    const auto c = InstallerViewProbe::controls (view);

    EXPECT_EQ (view.getWidth(), 650);
    EXPECT_EQ (view.getHeight(), 570);
    EXPECT_FALSE (view.isBusy());
    EXPECT_FALSE (InstallerViewProbe::hasRelease (view));
    EXPECT_FALSE (InstallerViewProbe::hasChooser (view));
    EXPECT_TRUE (InstallerViewProbe::log (view).isEmpty());

    EXPECT_EQ (c.checkButton.getButtonText(), "Check for updates");
    EXPECT_EQ (c.installButton.getButtonText(), "Install / Update");
    EXPECT_EQ (c.saveLogButton.getButtonText(), "Save installer log");

    for (auto* button : { &c.checkButton, &c.installButton, &c.saveLogButton })
        EXPECT_EQ (button->getName(), button->getButtonText());

    EXPECT_EQ (c.editionBox.getName(), "");
    // Two editions, ids 1 and 2, with id 1 selected from the start.
    EXPECT_EQ (c.editionBox.getNumItems(), 2);
    EXPECT_EQ (c.editionBox.getItemText (0), "Free");
    EXPECT_EQ (c.editionBox.getItemId (0), 1);
    EXPECT_EQ (c.editionBox.getItemText (1), "Premium");
    EXPECT_EQ (c.editionBox.getItemId (1), 2);
    EXPECT_EQ (c.editionBox.getSelectedId(), 1);
    EXPECT_EQ (c.editionBox.getText(), "Free");

    EXPECT_EQ (c.headerLabel.getText(), "ONDREL");
    EXPECT_EQ (c.titleLabel.getText(), "Maravel / Installer & updater");
    EXPECT_TRUE (c.descriptionLabel.getText().startsWith (
        "Installs Maravel and Tessaly. Save your session and quit audio apps before installing. "));
    EXPECT_TRUE (c.descriptionLabel.getText().containsIgnoreCase ("presets"));
    EXPECT_EQ (c.installedLabel.getText(), "Choose Free or Premium");
    EXPECT_EQ (c.statusLabel.getText(), "Checking for an approved release...");

    for (auto* label : { &c.headerLabel, &c.titleLabel, &c.descriptionLabel, &c.installedLabel, &c.statusLabel })
        EXPECT_EQ (label->getName(), "");

    EXPECT_EQ (c.headerLabel.getFont().getHeight(), 24.0f);
    EXPECT_TRUE (c.headerLabel.getFont().isBold());
    EXPECT_EQ (c.titleLabel.getFont().getHeight(), 20.0f);
    EXPECT_FALSE (c.titleLabel.getFont().isBold());
    EXPECT_FALSE (c.titleLabel.getFont().isItalic());

    EXPECT_EQ (c.descriptionLabel.findColour (juce::Label::textColourId), juce::Colour (0xffb7bdc7));
    EXPECT_EQ (c.descriptionLabel.getMinimumHorizontalScale(), 1.0f);
    EXPECT_EQ (c.descriptionLabel.getJustificationType(), juce::Justification::topLeft);
    EXPECT_EQ (c.statusLabel.getMinimumHorizontalScale(), 1.0f);
    EXPECT_EQ (c.statusLabel.getJustificationType(), juce::Justification::topLeft);

    // Children in z-order, every one visible and enabled before any task;
    // the download bar and its Cancel control last, hidden.
    const juce::Component* expectedOrder[] = { &c.headerLabel, &c.titleLabel, &c.descriptionLabel, &c.installedLabel,
                                               &c.statusLabel, &c.editionBox, &c.checkButton, &c.installButton,
                                               &c.saveLogButton };
    // Twelve children: the nine working controls checked in order below, then the download bar,
    // its Cancel button and the remove button at indices 9 to 11.
    ASSERT_EQ (view.getNumChildComponents(), 12);

    for (int i = 0; i < 9; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (view.getChildComponent (i), expectedOrder[i]);
        EXPECT_TRUE (expectedOrder[i]->isVisible());
        EXPECT_TRUE (expectedOrder[i]->isEnabled());
    }

    EXPECT_EQ (view.getChildComponent (9), &InstallerViewProbe::downloadBar (view));
    EXPECT_FALSE (InstallerViewProbe::downloadBar (view).isVisible());
    EXPECT_EQ (view.getChildComponent (10), &InstallerViewProbe::cancelButton (view));
    EXPECT_FALSE (InstallerViewProbe::cancelButton (view).isVisible());
    EXPECT_EQ (InstallerViewProbe::cancelButton (view).getButtonText(), "Cancel");

    // Shown only once a task has found the selected edition installed.
    EXPECT_EQ (view.getChildComponent (11), &InstallerViewProbe::removeButton (view));
    EXPECT_FALSE (InstallerViewProbe::removeButton (view).isVisible());
}

// The layout is fixed rather than scaled: at each of the three sizes tried, every child keeps the
// same rectangle.
TEST (installer_view, children_keep_their_rectangles_at_any_size)
{
    InstallerView view (false);
    const auto c = InstallerViewProbe::controls (view);

    const std::pair<juce::Component*, juce::Rectangle<int>> expected[] = {
        { &c.headerLabel, { 28, 22, 580, 32 } },
        { &c.titleLabel, { 28, 62, 590, 30 } },
        { &c.descriptionLabel, { 28, 125, 594, 65 } },
        { &c.editionBox, { 28, 205, 220, 34 } },
        { &c.installedLabel, { 265, 205, 355, 34 } },
        { &c.checkButton, { 28, 345, 230, 40 } },
        { &c.installButton, { 274, 345, 348, 40 } },
        { &c.statusLabel, { 28, 407, 594, 90 } },
        { &c.saveLogButton, { 28, 514, 210, 30 } },
        { &InstallerViewProbe::downloadBar (view), { 28, 289, 474, 6 } },
        { &InstallerViewProbe::cancelButton (view), { 522, 277, 100, 30 } },
        { &InstallerViewProbe::removeButton (view), { 412, 514, 210, 30 } },
    };

    // 300 by 200 is smaller than the layout, so at that size the lower children lie outside the
    // view's bounds but keep their rectangles.
    for (const auto size : { juce::Point<int> (650, 570), juce::Point<int> (1000, 800), juce::Point<int> (300, 200) })
    {
        view.setSize (size.x, size.y);

        for (const auto& [control, bounds] : expected)
        {
            SCOPED_TRACE (size.toString() + " " + control->getName() + " " + bounds.toString());
            EXPECT_EQ (control->getBounds(), bounds);
        }
    }
}

// The pixels of the view as the preview draws it.
juce::Image snapshot (InstallerView& view)
{
    // Scale 1.0 makes image pixel coordinates equal component coordinates, which pixelsOfColour
    // and the getPixelAt checks below depend on; children are included in the image.
    return view.createComponentSnapshot (view.getLocalBounds(), true, 1.0f);
}

// Counts pixels exactly equal to the colour over the half-open area; a count of width times height
// means the whole area is that colour.
int pixelsOfColour (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += image.getPixelAt (x, y) == colour ? 1 : 0;
    return count;
}

TEST (installer_view, the_download_bar_sits_in_the_empty_band_and_shows_only_a_download_of_known_size)
{
    InstallerView view (false);
    const auto c = InstallerViewProbe::controls (view);
    auto& bar = InstallerViewProbe::downloadBar (view);

    // Between the edition row and the buttons, clear of every control.
    const auto band = juce::Rectangle<int>::leftTopRightBottom (0, c.editionBox.getBottom(), view.getWidth(), c.checkButton.getY());
    EXPECT_TRUE (band.contains (bar.getBounds()));
    for (auto* child : view.getChildren())
        if (child != &bar)
            EXPECT_FALSE (child->getBounds().intersects (bar.getBounds())) << child->getName();

    // Idle, the band is the bare background, as in the preview.
    const juce::Colour background (0xff11151b);
    EXPECT_EQ (pixelsOfColour (snapshot (view), band, background), band.getWidth() * band.getHeight());

    // Bytes received and expected as one report gives them, whether the bar is visible after the
    // next tick, and the fraction it then holds.
    struct Step
    {
        const char* name;
        juce::int64 received, expected;
        bool shown;
        double fraction;
    };

    // After each chunk, as the download reports it; a task that ends, even
    // part-way through a download, hides the bar.
    const Step steps[] = {
        { "a quarter", 65536, 262144, true, 0.25 },
        { "three quarters", 196608, 262144, true, 0.75 },
        { "all of it", 262144, 262144, false, 0.75 },
        { "no size stated", 65536, -1, false, 0.75 },
        { "a size of nothing", 65536, 0, false, 0.75 },
        { "a half, then the task ends", 131072, 262144, true, 0.5 },
    };

    // next lets the worker send one report and reported tells the test it was sent. The worker's
    // final wait keeps the task running after the last report, so the bar is still shown when the
    // snapshot is taken.
    juce::WaitableEvent next, reported;

    InstallerViewProbe::task (view, [&]
                              {
                                  for (const auto& step : steps)
                                  {
                                      next.wait();
                                      InstallerViewProbe::downloadReceived (view, step.received, step.expected);
                                      reported.signal();
                                  }
                                  next.wait();
                              });

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        next.signal();
        ASSERT_TRUE (reported.wait (10000));
        // The report reaches the bar only through a tick on the message thread, so visibility and
        // fraction are checked after it.
        InstallerViewProbe::tick (view);

        EXPECT_EQ (bar.isVisible(), step.shown);
        EXPECT_DOUBLE_EQ (bar.getFraction(), step.fraction);
    }

    // Drawn: the received part filled, the rest the track's colour.
    const auto image = snapshot (view);
    const juce::Colour track (0xff344151);
    const juce::Colour fill (0xff42a2c8);
    const auto middle = bar.getBounds().getCentreY();
    EXPECT_EQ (image.getPixelAt (bar.getX() + 10, middle), fill);
    EXPECT_EQ (image.getPixelAt (bar.getX() + bar.getWidth() / 2 - 10, middle), fill);
    EXPECT_EQ (image.getPixelAt (bar.getX() + bar.getWidth() / 2 + 10, middle), track);
    EXPECT_EQ (image.getPixelAt (bar.getRight() - 10, middle), track);

    // Letting the worker return ends the task; once its completion is handled the bar hides and
    // the band is background again.
    next.signal();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }));
    EXPECT_FALSE (bar.isVisible());
    EXPECT_EQ (pixelsOfColour (snapshot (view), band, background), band.getWidth() * band.getHeight());
}

TEST (installer_view, a_burst_of_messages_shows_only_the_last_and_logs_all)
{
    InstallerView view (false);

    // From another thread, as a task would; no tick can run in between.
    std::thread worker ([&view]
                        {
                            view.message ("first");
                            view.message ("second");
                        });
    worker.join();

    juce::StringArray shown;
    // Records every status seen while polling, to prove "first" was never on screen even briefly.
    EXPECT_TRUE (runMessageLoopUntil ([&]
                                      {
                                          shown.addIfNotAlreadyThere (InstallerViewProbe::status (view));
                                          return InstallerViewProbe::status (view) == "second";
                                      }));
    EXPECT_FALSE (shown.contains ("first"));

    // The log, unlike the status, keeps both entries in the order they were posted.
    const auto lines = logLines (view);
    ASSERT_EQ (lines.size(), 2);
    EXPECT_TRUE (isLogLine (lines[0], "first")) << lines[0];
    EXPECT_TRUE (isLogLine (lines[1], "second")) << lines[1];

    // Later messages are shown by later ticks of the running timer.
    view.message ("third");
    EXPECT_TRUE (runMessageLoopUntil ([&] { return InstallerViewProbe::status (view) == "third"; }));
    EXPECT_EQ (logLines (view).size(), 3);
}

TEST (installer_view, an_empty_message_is_logged_but_not_shown)
{
    InstallerView view (false);

    view.message ("Checking for updates...");
    InstallerViewProbe::tick (view);
    // The empty message still writes a log line holding only its stamp, but the ticks after it
    // leave the earlier status in place.
    view.message ("");
    InstallerViewProbe::tick (view);
    InstallerViewProbe::tick (view);

    EXPECT_EQ (InstallerViewProbe::status (view), "Checking for updates...");

    // fromLines keeps empty lines, unlike logLines, so the count includes the empty piece after
    // the final line feed.
    const auto lines = juce::StringArray::fromLines (InstallerViewProbe::log (view));
    ASSERT_EQ (lines.size(), 3); // the two lines and the empty rest after the last line break
    EXPECT_TRUE (isLogLine (lines[0], "Checking for updates...")) << lines[0];
    // The second line matches the stamp pattern alone, with no text after it.
    EXPECT_TRUE (std::regex_match (lines[1].toStdString(), std::regex (testing_support::logLinePattern()))) << lines[1];
    EXPECT_EQ (lines[2], "");
}

TEST (installer_view, a_message_with_line_breaks_is_logged_unchanged)
{
    InstallerView view (false);
    // Mixes CR LF and bare LF breaks, so any rewriting of either would show in the comparison.
    const juce::String text ("Cannot move a bundle.\r\n/Users/me/Library/Audio/Plug-Ins/VST3/Maravel Free.vst3\r\nPath length: 55\nNo space left");

    const auto before = juce::Time::getCurrentTime();
    view.message (text);
    const auto after = juce::Time::getCurrentTime();

    // One entry: the time stamp, two blanks, the text as it came, one line feed.
    const auto log = InstallerViewProbe::log (view);
    // The stamp is everything before the first double blank; appending the blanks back lets the
    // shared pattern match it.
    const auto stamp = log.upToFirstOccurrenceOf ("  ", false, false);
    EXPECT_TRUE (std::regex_match ((stamp + "  ").toStdString(), std::regex (testing_support::logLinePattern()))) << stamp;
    // The text is neither split nor normalised: CR LF pairs stay as they are and exactly one line
    // feed ends the entry.
    EXPECT_EQ (log.substring (stamp.length()), "  " + text + "\n");

    // The stamp names the moment of the message.
    const auto logged = juce::Time::fromISO8601 (stamp);
    // The stamp lies between the times taken just before and after message, so it is taken when
    // the message is posted, not when a tick shows it.
    EXPECT_LE (before.toMilliseconds(), logged.toMilliseconds());
    EXPECT_LE (logged.toMilliseconds(), after.toMilliseconds());

    InstallerViewProbe::tick (view);
    // The status also takes the whole text, line breaks included.
    EXPECT_EQ (InstallerViewProbe::status (view), text);
}

// Sets the process's time zone for one test.
class ScopedTimeZone
{
public:
    // The environment member is set before the body runs, so tzset reads the new TZ value.
    explicit ScopedTimeZone (const char* zone)
        : environment ("TZ", zone)
    {
        tzset();
    }

    ~ScopedTimeZone() { tzset(); }

private:
    testing_support::ScopedEnvironment environment;
};

TEST (installer_view, time_stamp_is_local_time_with_milliseconds_and_offset)
{
    struct Case
    {
        const char* zone;
        const char* utc; // the moment, in UTC
        int milliseconds;
        const char* expected;
    };

    // Worked: UTC 08:15:02 plus 250 ms, in a zone one hour ahead, gives 09:15:02.250+01:00. A zero
    // offset is written Z, never +00:00. Half-hour offsets keep their minutes, as in -03:30 and
    // +05:30. The sign follows POSIX TZ strings, where a positive offset lies west of UTC, so
    // XXX0:30 gives -00:30.
    const Case cases[] = {
        { "UTC0", "2026-03-01T09:15:02", 250, "2026-03-01T09:15:02.250Z" },
        { "UTC0", "1970-01-01T00:00:00", 0, "1970-01-01T00:00:00.000Z" },
        { "CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-01T08:15:02", 250, "2026-03-01T09:15:02.250+01:00" },
        { "CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-14T22:59:59", 999, "2026-07-15T00:59:59.999+02:00" },
        // Both sides of the change to summer time, 2026-03-29 01:00 UTC.
        { "CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29T00:59:59", 999, "2026-03-29T01:59:59.999+01:00" },
        { "CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29T01:30:00", 5, "2026-03-29T03:30:00.005+02:00" },
        // And back to winter time, 2026-10-25 01:00 UTC.
        { "CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-25T00:30:00", 0, "2026-10-25T02:30:00.000+02:00" },
        { "CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-25T01:30:00", 0, "2026-10-25T02:30:00.000+01:00" },
        { "NST3:30NDT,M3.2.0,M11.1.0", "2026-01-10T12:00:00", 40, "2026-01-10T08:30:00.040-03:30" },
        { "IST-5:30", "2026-01-10T12:00:00", 0, "2026-01-10T17:30:00.000+05:30" },
        { "XXX0:30", "2026-01-10T12:00:00", 0, "2026-01-10T11:30:00.000-00:30" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.zone) + " " + c.utc);
        // The zone is set for one case only and reset at the end of each iteration.
        const ScopedTimeZone zone (c.zone);

        std::tm utc {};
        // strptime fills a broken-down time with no zone, and timegm reads it as UTC whatever TZ
        // says, so the moment does not depend on the zone under test; the milliseconds are added
        // after scaling to milliseconds.
        ASSERT_TRUE (strptime (c.utc, "%Y-%m-%dT%H:%M:%S", &utc) != nullptr);
        const auto moment = juce::Time ((juce::int64) timegm (&utc) * 1000 + c.milliseconds);

        EXPECT_EQ (InstallerView::timeStamp (moment), c.expected);
    }
}

TEST (installer_view, a_task_locks_the_working_controls_until_the_timer_completes_it)
{
    InstallerView view (false);
    const auto c = InstallerViewProbe::controls (view);

    juce::WaitableEvent proceed;
    std::atomic<bool> secondRan { false };

    // The first task posts "working", then blocks until proceed is signalled, so the busy state
    // can be inspected.
    InstallerViewProbe::task (view, [&]
                              {
                                  view.message ("working");
                                  proceed.wait();
                              });

    // The working controls are disabled as soon as the task starts, before any tick; saving the
    // log stays possible while busy.
    EXPECT_TRUE (view.isBusy());
    EXPECT_FALSE (c.checkButton.isEnabled());
    EXPECT_FALSE (c.installButton.isEnabled());
    EXPECT_FALSE (c.editionBox.isEnabled());
    EXPECT_TRUE (c.saveLogButton.isEnabled());

    // A second request while busy is dropped without a word.
    InstallerViewProbe::task (view, [&] { secondRan = true; });

    // The status is updated by the timer while the task is still running, and the controls stay
    // locked.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return InstallerViewProbe::status (view) == "working"; }));
    EXPECT_TRUE (view.isBusy());
    EXPECT_FALSE (c.checkButton.isEnabled());

    proceed.signal();
    // Only the timer's completion step clears busy and re-enables the controls.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }));

    EXPECT_FALSE (secondRan);
    EXPECT_TRUE (c.checkButton.isEnabled());
    EXPECT_TRUE (c.editionBox.isEnabled());
    EXPECT_FALSE (c.installButton.isEnabled()); // no release known
    EXPECT_TRUE (c.saveLogButton.isEnabled());
    // Only "working" was logged: neither the dropped task nor the completion writes an entry.
    EXPECT_EQ (logLines (view).size(), 1);
}

TEST (installer_view, a_failing_task_shows_its_text_and_a_found_release_enables_install)
{
    InstallerView view (false);
    const auto c = InstallerViewProbe::controls (view);

    // The failure text is UTF-8 and is shown without any prefix.
    InstallerViewProbe::task (view, [] { throw qv::Failure (juce::String::fromUTF8 ("Das Paket für Zürich ist ungültig.")); });
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }));
    EXPECT_EQ (InstallerViewProbe::status (view), juce::String::fromUTF8 ("Das Paket für Zürich ist ungültig."));
    EXPECT_TRUE (isLogLine (logLines (view)[0], juce::String::fromUTF8 ("Das Paket für Zürich ist ungültig.")));
    EXPECT_FALSE (c.installButton.isEnabled());

    // Other standard exceptions from system libraries are caught alike.
    InstallerViewProbe::task (view, [] { throw std::runtime_error ("basic_string::_M_create"); });
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }));
    EXPECT_EQ (InstallerViewProbe::status (view), "basic_string::_M_create");

    // The worker stores a release; the completion enables the install path.
    InstallerViewProbe::task (view, [&view]
                              {
                                  // The release is set from the worker thread; the completion, on
                                  // the message thread, reads it to enable install.
                                  InstallerViewProbe::setRelease (view, qv::Release { "1.4.0", std::string (64, 'a'), "Free", "macOS", "{}" });
                                  view.message ("Available: 1.4.0 / Free.");
                              });
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }));
    EXPECT_EQ (InstallerViewProbe::status (view), "Available: 1.4.0 / Free.");
    EXPECT_TRUE (c.installButton.isEnabled());
    EXPECT_TRUE (c.checkButton.isEnabled());
    // Three entries, one for each task's message.
    EXPECT_EQ (logLines (view).size(), 3);
}

TEST (installer_view, destruction_waits_for_a_running_task)
{
    // Held on the heap so it can be destroyed while its task is still running.
    auto view = std::make_unique<InstallerView> (false);
    auto* viewDuringTask = view.get();
    juce::WaitableEvent proceed;
    std::atomic<bool> finished { false };

    InstallerViewProbe::task (*view, [&]
                              {
                                  proceed.wait();
                                  viewDuringTask->message ("last words");
                                  finished = true;
                              });

    // proceed may be signalled before or during reset. Either way the destructor has to wait for
    // the worker, which still calls message on the view, so finished is already true when reset
    // returns.
    std::thread opener ([&] { proceed.signal(); });
    view.reset();
    opener.join();

    EXPECT_TRUE (finished);
}
} // namespace
