// The installer program run as a real child process: the preview and a start
// without any display.

#include "AppTestSupport.h"

#include <cstdlib>

namespace
{
struct Run
{
    int exitCode;
    juce::String output;
};

// Runs the installer with the arguments, with the display removed from its
// environment unless keepDisplay.
Run runInstaller (const juce::StringArray& arguments, bool keepDisplay = false)
{
    juce::StringArray command;

    if (! keepDisplay)
        command.addArray (juce::StringArray { "/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY" });

    command.add (ONDREL_BINARY_DIR "/bin/ondrel-installer");
    command.addArray (arguments);

    juce::ChildProcess child;

    if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return { -1, "cannot start " + command.joinIntoString (" ") };

    auto output = child.readAllProcessOutput();

    if (! child.waitForProcessToFinish (60000))
    {
        child.kill();
        return { -1, "timed out: " + output };
    }

    return { (int) child.getExitCode(), output };
}

const juce::uint32 background = 0xff11151b;
const juce::uint32 separator = 0xff344151;

// Checks that the file is a 650 by 570 PNG of the view's initial layout.
void expectInitialView (const juce::File& file)
{
    juce::FileInputStream stream (file);
    ASSERT_TRUE (stream.openedOk()) << file.getFullPathName();
    juce::PNGImageFormat png;
    ASSERT_TRUE (png.canUnderstand (stream));
    stream.setPosition (0);

    const auto image = png.decodeImage (stream);
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 650);
    EXPECT_EQ (image.getHeight(), 570);

    const auto at = [&image] (int x, int y) { return image.getPixelAt (x, y).getARGB(); };

    // The background, and the separator: one pixel high at y 108, x 28 to 621.
    for (const auto& [x, y] : { std::pair (0, 0), std::pair (649, 569), std::pair (10, 300), std::pair (640, 108) })
        EXPECT_EQ (at (x, y), background) << x << "," << y;

    for (const auto x : { 28, 100, 325, 621 })
    {
        EXPECT_EQ (at (x, 108), separator) << x;
        EXPECT_EQ (at (x, 107), background) << x;
        EXPECT_EQ (at (x, 109), background) << x;
    }

    EXPECT_EQ (at (27, 108), background);
    EXPECT_EQ (at (622, 108), background);

    // Nothing is drawn in the gap between the edition row and the buttons.
    for (int x = 0; x < 650; ++x)
        ASSERT_EQ (at (x, 290), background) << x;

    // The combo box and the buttons fill their rectangles.
    const juce::Rectangle<int> filled[] = { { 28, 205, 220, 34 }, { 28, 345, 230, 40 }, { 274, 345, 348, 40 }, { 28, 514, 210, 30 } };

    for (const auto& area : filled)
    {
        const auto inside = area.reduced (8);
        EXPECT_NE (at (inside.getX(), inside.getY()), background) << area.toString();
        EXPECT_NE (at (inside.getRight() - 1, inside.getBottom() - 1), background) << area.toString();
        EXPECT_EQ (at (area.getX() - 2, area.getCentreY()), background) << area.toString();
    }

    // The labels show text: some pixels differ from the background.
    const juce::Rectangle<int> texts[] = { { 28, 22, 580, 32 }, { 28, 62, 590, 30 }, { 28, 125, 594, 65 }, { 265, 205, 355, 34 }, { 28, 407, 594, 90 } };

    for (const auto& area : texts)
    {
        int drawn = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                drawn += at (x, y) != background ? 1 : 0;

        EXPECT_GT (drawn, 50) << area.toString();
    }
}

TEST (preview, writes_the_initial_view_without_a_display)
{
    const testing_support::TemporaryFolder folder;
    folder.child ("My Previews").createDirectory();

    struct Case
    {
        const char* name;
        juce::String file;
        juce::String argument; // {} stands for the file's path
    };

    const auto plain = folder.child ("view.png").getFullPathName();
    const auto spaced = folder.child ("My Previews/view one.png").getFullPathName();
    const auto quoted = folder.child ("quoted.png").getFullPathName();
    const auto singleQuoted = folder.child ("single.png").getFullPathName();

    const Case cases[] = {
        { "plain path", plain, "--preview=" + plain },
        // One argument with spaces: JUCE wraps the whole of it in double quotes.
        { "path with spaces", spaced, "--preview=" + spaced },
        { "path in double quotes", quoted, "--preview=\"" + quoted + "\"" },
        { "path in single quotes", singleQuoted, "--preview='" + singleQuoted + "'" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = runInstaller ({ c.argument });
        EXPECT_EQ (run.exitCode, 0) << run.output;
        expectInitialView (juce::File (c.file));
    }

    // Nothing else was written: no quoted names, no state folders.
    EXPECT_EQ (folder.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 4);
    EXPECT_EQ (folder.child ("My Previews").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST (preview, replaces_a_larger_file)
{
    const testing_support::TemporaryFolder folder;
    const auto file = folder.child ("view.png");

    const juce::MemoryBlock junk (400000, true);
    testing_support::writeBytes (file, junk.getData(), junk.getSize());

    const auto run = runInstaller ({ "--preview=" + file.getFullPathName() });
    EXPECT_EQ (run.exitCode, 0) << run.output;

    expectInitialView (file);

    // The PNG ends the file: nothing of the old content follows it.
    juce::MemoryBlock written;
    ASSERT_TRUE (file.loadFileAsData (written));
    ASSERT_LT (written.getSize(), junk.getSize());
    const unsigned char iend[] = { 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82 };
    EXPECT_EQ (std::memcmp (static_cast<const char*> (written.getData()) + written.getSize() - sizeof (iend), iend, sizeof (iend)), 0);
}

TEST (preview, works_the_same_with_a_display)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display to keep";

    const testing_support::TemporaryFolder folder;
    const auto file = folder.child ("view.png");

    const auto run = runInstaller ({ "--preview=" + file.getFullPathName() }, true);
    EXPECT_EQ (run.exitCode, 0) << run.output;
    expectInitialView (file);
}

TEST (program, without_a_display_ends_with_a_clear_message)
{
    const testing_support::TemporaryFolder folder;
    const auto file = folder.child ("view.png");

    // Both are normal starts: only a leading "--preview=" asks for a preview.
    for (const auto& arguments : { juce::StringArray(), juce::StringArray { "--verbose", "--preview=" + file.getFullPathName() } })
    {
        SCOPED_TRACE (arguments.joinIntoString (" "));
        const auto run = runInstaller (arguments);
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_TRUE (run.output.contains ("Ondrel Installer needs a graphical display (no X display found).")) << run.output;
        EXPECT_FALSE (file.exists());
    }
}
} // namespace
