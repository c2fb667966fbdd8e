/*
 * Tests the installer's file helpers against real temporary folders: which relative paths count as
 * safe, refusal of symbolic links along a destination, whole-file digests, the layout of file
 * error messages, replacing a file's text, and moving entries. Each test builds its own
 * TemporaryFolder, so none depends on another's files. Failures are checked by their exact message
 * through EXPECT_FAILURE, and most failure tests also check that the disk is left as it was before
 * the call. The cross-volume move test runs only where /dev/shm is on a different device from the
 * temporary folder.
 */
#include <core/Core.h>
#include <juce_cryptography/juce_cryptography.h>
#include <support/TestSupport.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
using testing_support::FileSizeLimit;
using testing_support::TemporaryFolder;

juce::String bytes (const char* text)
{
    // Takes the bytes exactly as written, length included, so a case can hold malformed UTF-8 that
    // safePath must see unchanged.
    return juce::String::fromUTF8 (text, (int) std::strlen (text));
}

juce::String repeated (const char* text, int count)
{
    // Repeats whole characters, so repeated("\xc3\x9c", 700) is 700 characters but 1400 bytes.
    return juce::String::repeatedString (bytes (text), count);
}

TEST (safe_path, accepts_and_refuses)
{
    struct Case
    {
        juce::String path;
        bool safe;
    };

    // Each length limit sits at 700 characters for one-, two-, three- and four-byte characters
    // alike, so the limit counts characters, not bytes. Trailing dots and spaces are refused but a
    // leading space is not, and a device name is refused in any case and with any extension or
    // surrounding spaces. COM0, COM10, CONSOLE and nul-device only resemble device names and are
    // accepted.
    const Case cases[] = {
        { "VST3/Maravel Free.vst3/Contents/Info.plist", true },
        { "", false },
        { repeated ("a", 700), true },
        { repeated ("a", 701), false },
        { repeated ("\xc3\x9c", 700), true },              // U+00DC, two bytes each
        { repeated ("\xc3\x9c", 701), false },
        { repeated ("\xe2\x82\xac", 700), true },          // U+20AC, three bytes each
        { repeated ("\xf0\x9f\x98\x80", 699) + "/", false }, // 700 characters, empty last component
        { repeated ("\xf0\x9f\x98\x80", 700), true },      // U+1F600, four bytes each
        { repeated ("\xf0\x9f\x98\x80", 701), false },
        { "/a", false },
        { "C:a", false },
        { "a\\b", false },
        { "a//b", false },
        { "a/", false },
        { "a/./b", false },
        { "a/../b", false },
        { ".", false },
        { "..", false },
        { "name.", false },
        { "name ", false },
        { " name", true },
        { "na?me", false },
        { "na<me", false },
        { "na>me", false },
        { "na\"me", false },
        { "na|me", false },
        { "na*me", false },
        { "con", false },
        { "Con.txt", false },
        { "aux.tar.gz", false },
        { "lpt5", false },
        { "dir/PRN", false },
        { "NUL", false },
        { " com9 .dll", false },
        { "COM0", true },
        { "COM10", true },
        { "CONSOLE", true },
        { "nul-device", true },
        { "a\tb", false },
        { "a\x7f" "b", false },
        { "a\x1f" "b", false },
        { bytes ("\xc3\x9c" "ber"), true },       // U+00DC
        { bytes ("a\xc2\xa0" "b"), true },        // U+00A0
        // Malformed UTF-8: JUCE would read 0xAE 0xAF as "./".
        { bytes ("a/\xae\xaf" "b"), false },
        { bytes ("\xc0\xaf"), false },            // overlong "/"
        { bytes ("a\xc3"), false },               // cut short
        { bytes ("\xed\xa0\x80"), false },        // a surrogate
        { bytes ("\xf4\x90\x80\x80"), false },    // above U+10FFFF
    };

    // Every case runs even after one fails, and the trace names the failing one.
    for (const auto& c : cases)
    {
        // Raw bytes: JUCE's own string functions misread malformed text.
        const std::string raw (c.path.toRawUTF8());
        // Shows only the first 40 bytes plus the byte count, so the 700-character cases stay
        // readable in the failure output.
        SCOPED_TRACE (raw.substr (0, 40) + " (" + std::to_string (raw.size()) + " bytes)");
        EXPECT_EQ (qv::safePath (c.path), c.safe);
    }
}

// Sets up folder/link pointing to real, folder/link2 pointing to real/inner, and real/file-link
// pointing to real/file. The function must accept paths whose missing parts have no link above
// them and refuse any path that passes through a link.
TEST (safe_ancestors, refuses_the_nearest_linked_element)
{
    TemporaryFolder folder;
    const auto real = folder.child ("real");
    ASSERT_TRUE (real.getChildFile ("inner").createDirectory());
    ASSERT_TRUE (real.createSymbolicLink (folder.child ("link"), false));
    ASSERT_TRUE (real.getChildFile ("inner").createSymbolicLink (folder.child ("link2"), false));
    ASSERT_TRUE (real.getChildFile ("file").create());
    ASSERT_TRUE (real.getChildFile ("file").createSymbolicLink (real.getChildFile ("file-link"), false));

    // Missing elements are not an error, so a destination that does not exist yet passes.
    EXPECT_NO_THROW (qv::safeAncestors (folder.child ("missing/deeper/file")));
    EXPECT_NO_THROW (qv::safeAncestors (real.getChildFile ("inner/file")));

    const auto link = folder.child ("link").getFullPathName();
    // The message names the linked element itself, not the full path asked for, even when missing
    // parts follow it.
    EXPECT_FAILURE (qv::safeAncestors (folder.child ("link/missing-file")), ("A destination contains a symbolic link: " + link).toStdString());
    EXPECT_FAILURE (qv::safeAncestors (folder.child ("link/inner/missing/file")), ("A destination contains a symbolic link: " + link).toStdString());
    // The last element is checked too: a path that is itself a link is refused.
    EXPECT_FAILURE (qv::safeAncestors (real.getChildFile ("file-link")),
                    ("A destination contains a symbolic link: " + real.getChildFile ("file-link").getFullPathName()).toStdString());
}

TEST (digest, hashes_whole_files_and_names_unreadable_ones)
{
    TemporaryFolder folder;
    const auto empty = folder.child ("empty");
    ASSERT_TRUE (empty.create());
    // An empty file still yields a full hex digest rather than an error.
    EXPECT_EQ (qv::digest (empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Longer than one read buffer.
    juce::MemoryBlock large;
    // One MiB plus one byte, so the final read returns a single leftover byte that must still be
    // hashed.
    large.setSize ((1 << 20) + 1);
    large.fillWith ('a');
    const auto largeFile = folder.child ("large");
    ASSERT_TRUE (largeFile.replaceWithData (large.getData(), large.getSize()));
    // Must equal JUCE's SHA-256 of the same block in its hex form, so the result is lowercase hex.
    EXPECT_EQ (qv::digest (largeFile), juce::SHA256 (large).toHexString());

    // Only the file name appears in the message, not the full path.
    EXPECT_FAILURE (qv::digest (folder.child ("missing.bin")), "Cannot read missing.bin");
    // A folder counts as unreadable too.
    EXPECT_FAILURE (qv::digest (folder.path()), ("Cannot read " + folder.path().getFileName()).toStdString());
}

TEST (file_error, adds_path_length_and_error_lines)
{
    // "/" plus 51 "x" characters gives the full path length of 52 asserted below.
    const juce::File file ("/" + juce::String::repeatedString ("x", 51));
    ASSERT_EQ (file.getFullPathName().length(), 52);
    // Four CR LF separated lines: the message, the full path, the path length, then the result's
    // error text.
    EXPECT_EQ (qv::fileError ("Cannot stage bundle.", file, juce::Result::fail ("Permission denied")),
               "Cannot stage bundle.\r\n" + file.getFullPathName() + "\r\nPath length: 52\r\nPermission denied");

    // Characters, not bytes.
    const juce::File wide (bytes ("/\xc3\x9c\xc3\x9c"));
    // "/ÜÜ" is five bytes but three characters, and the reported length is 3.
    EXPECT_TRUE (qv::fileError ("Failed.", wide, juce::Result::fail ("x")).contains ("\r\nPath length: 3\r\n"));
}

TEST (write, stores_utf8_with_cr_lf_line_ends)
{
    TemporaryFolder folder;
    const auto file = folder.child ("state.json");
    ASSERT_TRUE (file.replaceWithText ("old content, longer than the new one"));

    // The input mixes LF, CR LF and a lone CR to show which line ends get converted.
    qv::write (file, bytes ("one\ntwo\r\nthree\rfour \xc3\x9c\n"));

    juce::MemoryBlock stored;
    ASSERT_TRUE (file.loadFileAsData (stored));
    // A bare LF becomes CR LF, an existing CR LF is not doubled, and a lone CR is kept. The old,
    // longer content leaves no tail behind.
    EXPECT_EQ (stored.toString(), bytes ("one\r\ntwo\r\nthree\rfour \xc3\x9c\r\n"));
    // One entry both with and without hidden files counted, so no temporary file is left beside
    // the target.
    EXPECT_EQ (folder.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (folder.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);

    // Writing empty text still leaves an existing, zero-length file.
    qv::write (file, "");
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getSize(), 0);
}

TEST (write, failures_keep_the_old_content)
{
    TemporaryFolder folder;
    const auto file = folder.child ("state.json");
    ASSERT_TRUE (file.replaceWithText ("previous"));

    {
        // The disk fills up in the middle of the new text.
        FileSizeLimit limit (4096);
        // The text is 16 × 4096 = 65536 bytes, far past the 4096-byte limit. The message names the
        // containing folder, not the file.
        EXPECT_FAILURE (qv::write (file, juce::String::repeatedString ("0123456789abcde\n", 4096)),
                        "Cannot write installer state.\n" + folder.path().getFullPathName().toStdString() + ": no space left on device");
    }

    // The old content survives the failed write, and the second check shows no partly written file
    // is left.
    EXPECT_EQ (file.loadFileAsString(), "previous");
    EXPECT_EQ (folder.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);

    // With a missing parent, the error names the missing folder.
    EXPECT_FAILURE (qv::write (folder.child ("missing/state.json"), "x"),
                    "Cannot write installer state.\n" + folder.child ("missing").getFullPathName().toStdString() + ": no such file or directory");

    ASSERT_TRUE (file.createSymbolicLink (folder.child ("linked.json"), false));
    // linked.json points to state.json. Writing through the link is refused, and the link's target
    // keeps its text.
    EXPECT_FAILURE (qv::write (folder.child ("linked.json"), "x"),
                    ("A destination contains a symbolic link: " + folder.child ("linked.json").getFullPathName()).toStdString());
    EXPECT_EQ (file.loadFileAsString(), "previous");
}

// A whole folder moves with its contents, and a file can then move into the moved folder.
TEST (move, renames_into_a_free_place)
{
    TemporaryFolder folder;
    ASSERT_TRUE (folder.child ("bundle/Contents/file").create());
    ASSERT_TRUE (folder.child ("file").replaceWithText ("x"));

    qv::move (folder.child ("bundle"), folder.child ("moved"));
    qv::move (folder.child ("file"), folder.child ("moved/file2"));

    EXPECT_FALSE (folder.child ("bundle").exists());
    EXPECT_TRUE (folder.child ("moved/Contents/file").existsAsFile());
    EXPECT_EQ (folder.child ("moved/file2").loadFileAsString(), "x");
}

// Each refusal must happen before anything moves; the checks after the failures confirm the
// source, the free name and the empty folder are untouched.
TEST (move, refuses_occupied_and_linked_places_before_moving)
{
    TemporaryFolder folder;
    ASSERT_TRUE (folder.child ("source/file").create());
    ASSERT_TRUE (folder.child ("occupied-folder").createDirectory());
    ASSERT_TRUE (folder.child ("occupied-file").create());
    // dangling points to a target that does not exist, so the occupied check must also catch a
    // link that does not resolve.
    ASSERT_TRUE (folder.child ("nowhere").createSymbolicLink (folder.child ("dangling"), false));
    ASSERT_TRUE (folder.child ("source").createSymbolicLink (folder.child ("source-link"), false));

    // Even an empty folder counts as occupied. The message uses the file name only, while link
    // refusals give the full path.
    EXPECT_FAILURE (qv::move (folder.child ("source"), folder.child ("occupied-folder")), "Update destination is occupied: occupied-folder");
    EXPECT_FAILURE (qv::move (folder.child ("source"), folder.child ("occupied-file")), "Update destination is occupied: occupied-file");
    EXPECT_FAILURE (qv::move (folder.child ("source"), folder.child ("dangling")),
                    ("A destination contains a symbolic link: " + folder.child ("dangling").getFullPathName()).toStdString());
    // A source that is itself a link is refused as well.
    EXPECT_FAILURE (qv::move (folder.child ("source-link"), folder.child ("free")),
                    ("A destination contains a symbolic link: " + folder.child ("source-link").getFullPathName()).toStdString());

    EXPECT_TRUE (folder.child ("source/file").existsAsFile());
    EXPECT_FALSE (folder.child ("free").exists());
    EXPECT_EQ (folder.child ("occupied-folder").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

// When the OS rename fails, the message carries the OS error twice: once after the source name,
// once after a path. The source stays in place.
TEST (move, a_failing_rename_keeps_the_source)
{
    TemporaryFolder folder;
    ASSERT_TRUE (folder.child ("source/file").create());

    // A folder cannot become its own child.
    EXPECT_FAILURE (qv::move (folder.child ("source"), folder.child ("source/inside")),
                    "Could not move source: Invalid argument\n" + folder.child ("source").getFullPathName().toStdString() + ": invalid argument");
    EXPECT_TRUE (folder.child ("source/file").existsAsFile());

    // For a missing source, the second line names the parent folder.
    EXPECT_FAILURE (qv::move (folder.child ("missing"), folder.child ("free")),
                    "Could not move missing: No such file or directory\n" + folder.path().getFullPathName().toStdString() + ": no such file or directory");
}

TEST (move, across_volumes_fails_and_keeps_the_source)
{
    TemporaryFolder folder;
    const juce::File otherVolume ("/dev/shm");
    struct stat here, there;

    // Skips unless /dev/shm exists and has a different st_dev, because otherwise the rename could
    // not fail as expected.
    if (::stat (folder.path().getFullPathName().toRawUTF8(), &here) != 0
        || ::stat (otherVolume.getFullPathName().toRawUTF8(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second volume at /dev/shm";

    ASSERT_TRUE (folder.child ("file").replaceWithText ("x"));
    // A unique name keeps runs from colliding in the shared /dev/shm.
    const auto destination = otherVolume.getChildFile ("ondrel-test-" + juce::Uuid().toDashedString());

    // The move fails with the OS cross-device error rather than copying, the source keeps its
    // content, and nothing is created on the other volume.
    EXPECT_FAILURE (qv::move (folder.child ("file"), destination),
                    "Could not move file: Invalid cross-device link\n" + otherVolume.getFullPathName().toStdString() + ": invalid cross-device link");
    EXPECT_EQ (folder.child ("file").loadFileAsString(), "x");
    EXPECT_FALSE (destination.exists());
}
} // namespace
