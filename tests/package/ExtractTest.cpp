/*
 * Tests extraction of a release package into a staging folder that must not exist yet. Most tests
 * start from valid entries, spoil the entry list before zipping or patch the zipped bytes
 * afterwards, and expect one exact failure message; others check what gets staged: only files of
 * the expected VST3 and AU bundles, plus signed-release.json, with execute bits taken from each
 * entry's mode. expectFailures runs its cases one by one, each in a fresh numbered staging folder
 * under one temporary folder. The last tests build packages with the ondrel-release tool beside
 * the test executable and pass true, so the plugin code signatures are checked as well.
 */
#include "Packages.h"

#include <support/TestSupport.h>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
using namespace packages;
using testing_support::FileSizeLimit;
using testing_support::TemporaryFolder;

// Paths relative to the package's top folder; several cases patch the declared sizes of these two
// entries.
const std::string maravelInfo = "VST3/Maravel Free.vst3/Contents/Info.plist";
const std::string tessalyReadMe = "VST3/Tessaly.vst3/Contents/Resources/Read Me.txt";

// Top folder plus a trailing slash, so appending a relative path gives a full entry name, and its
// length is the prefix to strip from an entry name.
std::string rootOf (const qv::Release& release)
{
    return release.root().toStdString() + "/";
}

std::string text (const juce::String& s)
{
    return s.toStdString();
}

// lstat reads a symbolic link's own mode instead of its target's; its result is ignored, so a
// missing file yields the zero-initialised mode 0.
mode_t modeOf (const juce::File& file)
{
    struct stat status {};
    ::lstat (file.getFullPathName().toRawUTF8(), &status);
    return status.st_mode;
}

// Recursive list of regular, non-hidden files relative to the staging folder, sorted with case
// counting, so it compares equal to an expected list sorted the same way.
juce::StringArray stagedFiles (const juce::File& staging)
{
    juce::StringArray files;
    for (const auto& found : juce::RangedDirectoryIterator (staging, true, "*", juce::File::findFiles | juce::File::ignoreHiddenFiles))
        files.add (found.getFile().getRelativePathFrom (staging));

    files.sort (false);
    return files;
}

// One spoiled package per case, each extracted into its own staging folder.
struct Case
{
    const char* what;
    // spoil edits the entries before they are zipped; patch edits the zipped bytes, for faults
    // entries cannot express, such as a declared size that differs from the content. Either may be
    // empty.
    std::function<void (Entries&, const qv::Release&)> spoil;
    std::function<void (juce::MemoryBlock&, const qv::Release&)> patch;
    // The exact text the extraction must fail with.
    std::string message;
};

// Each case starts from fresh valid entries of the release; the counter gives every case a staging
// folder named stage-0, stage-1 and so on, because extraction refuses a folder that already
// exists.
void expectFailures (const std::vector<Case>& cases, const qv::Release& release = freeRelease())
{
    TemporaryFolder folder;
    int number = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto entries = validEntries (release);
        if (c.spoil)
            c.spoil (entries, release);

        auto package = zip (entries);
        if (c.patch)
            c.patch (package, release);

        EXPECT_FAILURE (extractPackage (package, release, folder.child ("stage-" + juce::String (number++))), c.message);
    }
}

// The default mode 0100644 is a regular file without execute bits; the path is put under the
// release's top folder.
void add (Entries& entries, const qv::Release& release, const std::string& relativePath, const std::string& content = "x",
          juce::uint32 mode = 0100644)
{
    entries.push_back ({ rootOf (release) + relativePath, content, mode });
}

//==============================================================================
TEST (extract, stages_the_expected_bundles_and_the_signed_release)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    auto entries = validEntries (release);
    // Both files lie outside the VST3 and AU folders: they travel in the package but must not be
    // staged.
    add (entries, release, "Read Me.txt", "not staged");
    add (entries, release, "Extras/Other.vst3/Contents/file", "not staged");

    const auto staging = folder.child ("stage-0");
    extractPackage (zip (entries), release, staging);

    juce::StringArray expected;
    for (const auto& e : entries)
    {
        const auto relative = e.name.substr (rootOf (release).size());
        // A staged file is expected for every entry whose name does not end in '/' and whose
        // relative path starts with VST3/ or AU/; rfind with position 0 is a starts-with test, so
        // Extras/Other.vst3 is left out even though it looks like a bundle.
        if (e.name.back() != '/' && (relative.rfind ("VST3/", 0) == 0 || relative.rfind ("AU/", 0) == 0))
        {
            expected.add (relative);
            EXPECT_EQ (staging.getChildFile (relative).loadFileAsString().toStdString(), e.content) << relative;
        }
    }

    // The signed release is written next to the bundles, so it belongs in the list too.
    expected.add ("signed-release.json");
    expected.sort (false);
    EXPECT_EQ (stagedFiles (staging), expected);

    juce::MemoryBlock feed;
    staging.getChildFile ("signed-release.json").loadFileAsData (feed);
    // Loaded as raw data so the bytes, CR LF included, are compared exactly as written.
    EXPECT_EQ (feed.toString(), "{\"payload\":\"signed\"}\r\n");
}

TEST (extract, package_must_be_the_signed_one)
{
    TemporaryFolder folder;
    auto release = freeRelease();
    const auto package = zip (validEntries (release));

    // The last hex digit is swapped for one that surely differs, 1 if it was 0 and 0 otherwise,
    // e.g. a hash ending in 5 ends in 0 afterwards, so the hash is off by exactly one digit;
    // stage-0 must not even be created.
    release.sha256 = sha256 (package);
    release.sha256 = release.sha256.substring (0, 63) + (release.sha256.endsWithChar ('0') ? "1" : "0");
    EXPECT_FAILURE (qv::extract (package, release, folder.child ("stage-0"), false),
                    "Downloaded package hash does not match the signed release.");
    EXPECT_FALSE (folder.child ("stage-0").exists());

    // The size bound: a package of exactly 80 MiB is hashed and read; one byte
    // more is refused even with the right hash.
    juce::MemoryBlock largest (83886080, true);
    // A block of zeroes is not a zip, so getting past the size bound shows up as the entry-count
    // failure.
    EXPECT_FAILURE (extractPackage (largest, release, folder.child ("stage-1")), "Invalid archive entry count.");

    largest.setSize (83886081, true);
    // One byte over, the failure is the hash message and no staging folder appears, so this size
    // is refused before anything is created.
    EXPECT_FAILURE (extractPackage (largest, release, folder.child ("stage-2")), "Downloaded package hash does not match the signed release.");
    EXPECT_FALSE (folder.child ("stage-2").exists());
}

TEST (extract, staging_folder_must_be_new)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    const auto package = zip (validEntries (release));

    // An existing folder is refused, even an empty one.
    ASSERT_TRUE (folder.child ("existing").createDirectory());
    EXPECT_FAILURE (extractPackage (package, release, folder.child ("existing")), "Staging directory already exists.");

    ASSERT_TRUE (folder.child ("a-file").create());
    // a-file is a regular file, so no folder can be created beneath it.
    EXPECT_FAILURE (extractPackage (package, release, folder.child ("a-file/stage-0")), "Cannot create staging directory.");

    ASSERT_TRUE (folder.child ("state").createDirectory());
    // linked-state is a symbolic link pointing at state, so the staging path reaches a real folder
    // through a link; the message must name the link itself.
    ASSERT_TRUE (folder.child ("state").createSymbolicLink (folder.child ("linked-state"), false));
    EXPECT_FAILURE (extractPackage (package, release, folder.child ("linked-state/stage-0")),
                    text ("A destination contains a symbolic link: " + folder.child ("linked-state").getFullPathName()));
    // The link's target stays untouched, showing the link is refused before anything is written
    // through it.
    EXPECT_FALSE (folder.child ("state/stage-0").exists());
}

TEST (extract, archive_entry_count)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    // Builds a zip of count empty regular files named f0, f1, … under the top folder.
    const auto manyEntries = [&] (int count)
    {
        Entries entries;
        for (int i = 0; i < count; ++i)
            entries.push_back ({ rootOf (release) + "f" + std::to_string (i), {}, 0100644, false });

        return zip (entries);
    };

    // A 22-byte block with only its first four bytes set; both it and plain text end at the
    // entry-count check.
    const char emptyArchive[22] = { 'P', 'K', 5, 6 };
    const juce::MemoryBlock notAZip ("not a zip archive", 17);

    EXPECT_FAILURE (extractPackage (juce::MemoryBlock (emptyArchive, sizeof (emptyArchive)), release, folder.child ("s0")),
                    "Invalid archive entry count.");
    EXPECT_FAILURE (extractPackage (notAZip, release, folder.child ("s1")), "Invalid archive entry count.");
    // 6000 entries are refused; with the case below this puts the allowed count at 5999 or fewer.
    EXPECT_FAILURE (extractPackage (manyEntries (6000), release, folder.child ("s2")), "Invalid archive entry count.");
    // 5999 entries pass the count and fail later, for want of a manifest.
    EXPECT_FAILURE (extractPackage (manyEntries (5999), release, folder.child ("s3")), "Missing release manifest.");
}

TEST (extract, entry_rules)
{
    // The X sits at offset 4 after the top folder (f, i, l, e, X), which is the byte the patch
    // below overwrites with NUL in the zipped name.
    const auto nulName = [] (Entries& entries, const qv::Release& release) { add (entries, release, "fileXname"); };
    // Returns a patch that rewrites one entry's declared size in the zipped bytes while leaving
    // its content as it is.
    const auto sizeOf = [] (const std::string& relativePath, juce::uint32 size)
    {
        return [=] (juce::MemoryBlock& package, const qv::Release& release) { declareSize (package, rootOf (release) + relativePath, size); };
    };

    // Paths with empty, parent, backslash, control, device-name or malformed components are
    // unsafe, and so are symbolic links; device, pipe and socket entries are an unsupported type;
    // names are compared ignoring case and a trailing slash when looking for duplicates; and the
    // top folder must be followed by '/', not merely be a prefix.
    expectFailures ({
        { "name ending in //", [] (Entries& e, const qv::Release& r) { add (e, r, "VST3//", "", 040755); }, {}, "Unsafe archive path." },
        { "parent component", [] (Entries& e, const qv::Release& r) { add (e, r, "../escape"); }, {}, "Unsafe archive path." },
        { "backslash", [] (Entries& e, const qv::Release& r) { add (e, r, "VST3\\escape"); }, {}, "Unsafe archive path." },
        { "control character", [] (Entries& e, const qv::Release& r) { add (e, r, "a\tb"); }, {}, "Unsafe archive path." },
        { "reserved device name", [] (Entries& e, const qv::Release& r) { add (e, r, "Docs/lpt1.txt"); }, {}, "Unsafe archive path." },
        { "malformed UTF-8 that JUCE would read as ./", [] (Entries& e, const qv::Release& r) { add (e, r, "\xae\xaf" "etc"); }, {},
          "Unsafe archive path." },
        { "NUL byte, which JUCE would cut the name at", nulName,
          [] (juce::MemoryBlock& p, const qv::Release& r) { patchName (p, rootOf (r) + "fileXname", rootOf (r).size() + 4, 0); },
          "Unsafe archive path." },
        { "symbolic link", [] (Entries& e, const qv::Release& r) { add (e, r, "link", "/etc", 0120777); }, {}, "Unsafe archive path." },
        { "character device", [] (Entries& e, const qv::Release& r) { add (e, r, "tty", "", 0020644); }, {}, "Unsupported archive file type." },
        { "block device", [] (Entries& e, const qv::Release& r) { add (e, r, "disk", "", 0060644); }, {}, "Unsupported archive file type." },
        { "pipe", [] (Entries& e, const qv::Release& r) { add (e, r, "fifo", "", 0010644); }, {}, "Unsupported archive file type." },
        { "socket", [] (Entries& e, const qv::Release& r) { add (e, r, "socket", "", 0140644); }, {}, "Unsupported archive file type." },
        { "names equal ignoring case", [] (Entries& e, const qv::Release& r) { add (e, r, "VST3/Maravel Free.vst3/Contents/INFO.plist"); },
          {}, "Duplicate archive path." },
        { "folder and file of one name", [] (Entries& e, const qv::Release& r) { add (e, r, "Docs/", "", 040755); add (e, r, "docs"); },
          {}, "Duplicate archive path." },
        { "outside the top folder", [] (Entries& e, const qv::Release&) { e.push_back ({ "Elsewhere/file", "x" }); }, {},
          "Unexpected archive root." },
        { "top folder name as a prefix only", [] (Entries& e, const qv::Release& r) { e.push_back ({ r.root().toStdString() + "X/file", "x" }); },
          {}, "Unexpected archive root." },
        { "one entry declared over 240 MiB", {}, sizeOf (maravelInfo, 251658241), "Invalid expanded size." },
        { "declared size read as unsigned", {}, sizeOf (maravelInfo, 0xffffffff), "Invalid expanded size." },
        { "two entries of 240 MiB",
          {},
          [] (juce::MemoryBlock& p, const qv::Release& r)
          {
              // Each 240 MiB is within the bound for one entry, but together they make 480 MiB,
              // which is over the total.
              declareSize (p, rootOf (r) + maravelInfo, 251658240);
              declareSize (p, rootOf (r) + tessalyReadMe, 251658240);
          },
          "Archive expands beyond the limit." },
        // 240 MiB pass the entry bound, and then make the total too large...
        { "one entry of exactly 240 MiB", {}, sizeOf (maravelInfo, 251658240), "Archive expands beyond the limit." },
        // ... unless everything together is exactly 240 MiB; the entry then
        // holds fewer bytes than it declares.
        { "all entries together exactly 240 MiB",
          {},
          [] (juce::MemoryBlock& p, const qv::Release& r)
          {
              // Adds up the content of every other entry, so Info.plist can be declared as 240 MiB
              // minus the rest and the total lands exactly on the limit.
              juce::uint32 others = 0;
              for (const auto& e : validEntries (r))
                  if (e.name != rootOf (r) + maravelInfo)
                      others += (juce::uint32) e.content.size();

              // E.g. if the other entries hold 3000 bytes, Info.plist is declared as 251655240,
              // which passes both bounds and then fails because its real content is far shorter.
              declareSize (p, rootOf (r) + maravelInfo, 251658240 - others);
          },
          "Truncated or oversized bundle file." },
    });
}

TEST (extract, manifest_rules)
{
    // Returns a spoil that replaces the manifest's whole content.
    const auto manifest = [] (std::string content)
    {
        return [content] (Entries& e, const qv::Release& r) { entry (e, r, "manifest.json").content = content; };
    };
    // Returns a patch that rewrites only the manifest's declared size.
    const auto manifestSize = [] (juce::uint32 size)
    {
        return [size] (juce::MemoryBlock& p, const qv::Release& r) { declareSize (p, rootOf (r) + "manifest.json", size); };
    };
    // The valid manifest, used as the base for the appended-bytes cases and the off-by-one size
    // cases.
    const std::string valid = manifestFor (freeRelease());

    // Both manifest.json and BUNDLE-SHA256SUMS.txt must exist under names of exact case; every
    // member is compared case-sensitively and all four are required; the manifest may be at most
    // 64 KiB in both its declared and its real size, and the checksum list at most 1 MiB declared;
    // a declared size one byte off either way is reported as truncated.
    expectFailures ({
        { "no manifest", [] (Entries& e, const qv::Release& r) { remove (e, r, "manifest.json"); }, {}, "Missing release manifest." },
        { "no checksum list", [] (Entries& e, const qv::Release& r) { remove (e, r, "BUNDLE-SHA256SUMS.txt"); }, {}, "Missing release manifest." },
        { "manifest name in other case", [] (Entries& e, const qv::Release& r) { entry (e, r, "manifest.json").name = rootOf (r) + "Manifest.json"; },
          {}, "Missing release manifest." },
        { "publisher in other case", manifest (R"({"publisher": "ondrel", "edition": "Free", "version": "1.4.0", "platform": "mac"})"), {},
          "Archive manifest does not match the signed release." },
        { "other edition", manifest (R"({"publisher": "Ondrel", "edition": "Premium", "version": "1.4.0", "platform": "mac"})"), {},
          "Archive manifest does not match the signed release." },
        { "other version", manifest (R"({"publisher": "Ondrel", "edition": "Free", "version": "1.4.1", "platform": "mac"})"), {},
          "Archive manifest does not match the signed release." },
        { "platform identifier instead of mac", manifest (R"({"publisher": "Ondrel", "edition": "Free", "version": "1.4.0", "platform": "macos-universal"})"),
          {}, "Archive manifest does not match the signed release." },
        { "member missing", manifest (R"({"publisher": "Ondrel", "edition": "Free", "version": "1.4.0"})"), {},
          "Archive manifest does not match the signed release." },
        { "not an object", manifest ("[]"), {}, "Invalid service metadata." },
        { "not JSON", manifest ("publisher=Ondrel"), {}, "Invalid service metadata." },
        // JUCE would end the text at the NUL and read a valid manifest.
        { "NUL byte after the document", manifest (valid + std::string ("\0{\"more\": 1}", 13)), {}, "Invalid service metadata." },
        { "escaped NUL in a value",
          manifest (R"({"publisher": "Ondrel", "edition": "Free\u0000 Premium", "version": "1.4.0", "platform": "mac"})"), {},
          "Invalid service metadata." },
        { "declared over 64 KiB", {}, manifestSize (65537), "Archive metadata too large." },
        { "holds more than 64 KiB", manifest (valid + std::string (70000, ' ')), manifestSize (100), "Archive metadata too large." },
        { "fewer bytes than declared", {}, manifestSize ((juce::uint32) valid.size() + 1), "Truncated archive metadata." },
        { "more bytes than declared", {}, manifestSize ((juce::uint32) valid.size() - 1), "Truncated archive metadata." },
        { "checksum list declared over 1 MiB", {},
          [] (juce::MemoryBlock& p, const qv::Release& r) { declareSize (p, rootOf (r) + "BUNDLE-SHA256SUMS.txt", 1048577); },
          "Archive metadata too large." },
    });
}

TEST (extract, manifest_of_another_platform)
{
    TemporaryFolder folder;
    auto release = freeRelease();
    // With the platform changed before validEntries is called, the entries and manifest are built
    // for windows-x64.
    release.platform = "windows-x64";
    auto entries = validEntries (release);

    // AU bundles mean nothing on this platform: not required, not staged.
    const auto mac = validEntries (freeRelease());
    // Copies the mac release's AU entries under this release's top folder, keeping their content
    // and mode.
    for (const auto& e : mac)
        if (e.name.find ("/AU/") != std::string::npos)
            entries.push_back ({ rootOf (release) + e.name.substr (rootOf (freeRelease()).size()), e.content, e.mode });

    // Extraction succeeds with the extra AU folder present and stages the VST3 bundles but not the
    // AU ones.
    extractPackage (zip (entries), release, folder.child ("stage-0"));
    EXPECT_TRUE (folder.child ("stage-0/VST3/Tessaly.vst3/Contents/Info.plist").existsAsFile());
    EXPECT_FALSE (folder.child ("stage-0/AU").exists());

    // A mac manifest inside a windows-x64 release is refused, so the manifest's platform must
    // match the release's.
    entry (entries, release, "manifest.json").content = manifestFor (freeRelease());
    EXPECT_FAILURE (extractPackage (zip (entries), release, folder.child ("stage-1")), "Archive manifest does not match the signed release.");
}

TEST (extract, checksum_records)
{
    // Hash of "x", the default content of files added with add.
    const auto hash = sha256 (std::string ("x"));
    const auto appended = [] (std::string line)
    {
        return [line] (Entries& e, const qv::Release& r) { entry (e, r, "BUNDLE-SHA256SUMS.txt").content += line + "\n"; };
    };
    // Same hash in upper-case letters.
    auto upper = hash;
    std::transform (upper.begin(), upper.end(), upper.begin(), ::toupper);

    // A record is 64 lower-case hex digits, two spaces and a non-empty path; a fault in that
    // layout gives the record message, while a bad digit or a bad path gives the path message, as
    // does a path already listed.
    expectFailures ({
        { "one space", appended (hash + " Read Me.txt"), {}, "Invalid bundle checksum record." },
        { "empty path", appended (hash + "  "), {}, "Invalid bundle checksum record." },
        { "short line", appended ("abc"), {}, "Invalid bundle checksum record." },
        { "tab instead of spaces", appended (hash + "\t\tRead Me.txt"), {}, "Invalid bundle checksum record." },
        { "upper-case digit", appended (upper + "  Read Me.txt"), {}, "Invalid bundle checksum path." },
        { "not hexadecimal", appended (std::string (64, 'g') + "  Read Me.txt"), {}, "Invalid bundle checksum path." },
        { "non-ASCII character in the hash", appended ("\xc3\xa9" + hash.substr (1) + "  Read Me.txt"), {}, "Invalid bundle checksum path." },
        { "path listed twice", appended (hash + "  " + maravelInfo), {}, "Invalid bundle checksum path." },
        { "unsafe path", appended (hash + "  VST3/../Read Me.txt"), {}, "Invalid bundle checksum path." },
        { "absolute path", appended (hash + "  /etc/passwd"), {}, "Invalid bundle checksum path." },
        { "malformed UTF-8 path", appended (hash + "  VST3/\xae\xaf" "x"), {}, "Invalid bundle checksum path." },
        { "NUL byte in a path", appended (hash + "  Read Me.txt" + std::string (1, '\0') + "/../x"), {}, "Invalid bundle checksum path." },
    });
}

TEST (extract, checksum_list_line_ends_and_records_outside_bundles)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    auto entries = validEntries (release);
    // A reference, so the edits below change the entry that gets zipped.
    auto& sums = entry (entries, release, "BUNDLE-SHA256SUMS.txt").content;

    // CR LF, lone CR, empty lines, no final line end, and records for files
    // outside the bundles (one of them absent) that are only checked for form.
    juce::String rewritten (sums);
    // Every LF becomes CR LF CR LF, putting an empty line after each record; trimEnd removes the
    // line ends after the last one.
    rewritten = rewritten.replace ("\n", "\r\n\r\n").trimEnd();
    // fromLines splits at any of these line ends, so the records and empty lines are joined back
    // with lone CRs, a leading LF is added, and two records for files outside the bundles follow,
    // the last without a line end.
    const auto lines = juce::StringArray::fromLines (rewritten);
    sums = "\n" + lines.joinIntoString ("\r").toStdString() + "\r" + sha256 (std::string ("x")) + "  Read Me.txt\n\n"
           + sha256 (std::string ("y")) + "  Extras/absent.txt";
    add (entries, release, "Read Me.txt", "not staged");

    extractPackage (zip (entries), release, folder.child ("stage-0"));
    // Bundle files are staged as usual, while the Read Me.txt that has a record but lies outside
    // the bundles is not.
    EXPECT_TRUE (folder.child ("stage-0").getChildFile (tessalyReadMe).existsAsFile());
    EXPECT_FALSE (folder.child ("stage-0/Read Me.txt").exists());
}

TEST (extract, bundle_files_against_their_records)
{
    // Removes every file of one bundle, keeping its folder entries, and rebuilds the checksums, so
    // only empty folders remain.
    const auto spoilBundle = [] (const std::string& bundle)
    {
        return [bundle] (Entries& entries, const qv::Release& release)
        {
            const auto prefix = rootOf (release) + bundle + "/";
            entries.erase (std::remove_if (entries.begin(), entries.end(),
                                           [&] (const Entry& e) { return e.name.rfind (prefix, 0) == 0 && e.name.back() != '/'; }),
                           entries.end());
            updateChecksums (entries, release);
        };
    };

    // A bundle file needs a record and a record needs a file; a folder listed in a record counts
    // as a missing file, and a bundle holding only folders counts as missing.
    expectFailures ({
        { "file without a record", [] (Entries& e, const qv::Release& r) { add (e, r, "VST3/Tessaly.vst3/Contents/Resources/extra.txt"); }, {},
          "Unexpected bundle file." },
        { "record without its file",
          [] (Entries& e, const qv::Release& r)
          { entry (e, r, "BUNDLE-SHA256SUMS.txt").content += sha256 (std::string ("x")) + "  VST3/Tessaly.vst3/Contents/absent.txt\n"; },
          {}, "Missing bundle file." },
        { "record for a folder",
          [] (Entries& e, const qv::Release& r)
          { entry (e, r, "BUNDLE-SHA256SUMS.txt").content += sha256 (std::string ("x")) + "  VST3/Tessaly.vst3/Contents/MacOS\n"; },
          {}, "Missing bundle file." },
        { "content differs from its record", [] (Entries& e, const qv::Release& r) { entry (e, r, tessalyReadMe).content += "!"; }, {},
          "Bundle checksum failed." },
        { "bundle of empty folders", spoilBundle ("AU/Tessaly.component"), {}, "Missing plugin bundle." },
        { "bundle absent",
          [] (Entries& entries, const qv::Release& release)
          {
              // Removes every entry under the bundle, folders included, and rebuilds the checksums
              // so only its absence fails.
              const auto prefix = rootOf (release) + "AU/Maravel Free.component/";
              entries.erase (std::remove_if (entries.begin(), entries.end(), [&] (const Entry& e) { return e.name.rfind (prefix, 0) == 0; }),
                             entries.end());
              updateChecksums (entries, release);
          },
          {}, "Missing plugin bundle." },
    });
}

// Bundle files are inflated and checked on several threads, yet the failure
// reported is the first in name order, as one by one: a large file that
// fails late in its work comes before a small one that fails at once, and
// before any later file's naming failure.
TEST (extract, the_first_failing_file_in_name_order_is_reported)
{
    // All added files share this folder, so their relative paths sort as a-…, m-large.bin and z-…
    const std::string resources = "VST3/Tessaly.vst3/Contents/Resources/";
    const auto large = resources + "m-large.bin";

    // Many files around a large one, so every thread is kept busy.
    const auto withManyFiles = [=] (Entries& entries, const qv::Release& release)
    {
        // 24 files of 65536 to 65559 bytes, each filled with its own letter, sorting ahead of the
        // large file.
        for (int i = 0; i < 24; ++i)
            add (entries, release, resources + "a-" + std::to_string (i) + ".bin", std::string (65536 + i, (char) ('a' + i)));

        // 4 << 20 is 4194304 bytes, a file whose inflation and hashing take far longer than the
        // others'.
        add (entries, release, large, std::string (4 << 20, 'L'));

        // 24 small files of 100 to 123 bytes that sort after the large one and finish quickly.
        for (int i = 0; i < 24; ++i)
            add (entries, release, resources + "z-" + std::to_string (i) + ".bin", std::string (100 + i, (char) ('z' - i)));

        // Records are rebuilt after all additions, so every file starts out valid.
        updateChecksums (entries, release);
    };

    // The last byte changes after the records are written, so the large file fails its checksum
    // only once all 4 MiB have been read.
    const auto spoilLarge = [=] (Entries& e, const qv::Release& r) { withManyFiles (e, r); entry (e, r, large).content.back() = 'M'; };
    // The patch only sees zipped bytes, so the entries are rebuilt to learn the real size; e.g.
    // z-3.bin holds 103 bytes, so a difference of -1 declares 102.
    const auto declare = [=] (const std::string& relativePath, int difference)
    {
        return [=] (juce::MemoryBlock& p, const qv::Release& r)
        {
            auto entries = validEntries (r);
            withManyFiles (entries, r);
            declareSize (p, rootOf (r) + relativePath, (juce::uint32) ((int) entry (entries, r, relativePath).content.size() + difference));
        };
    };

    // In each case a later file fails sooner than the earlier large one, yet the earlier one's
    // message is the one reported.
    expectFailures ({
        { "only the last file fails",
          [=] (Entries& e, const qv::Release& r) { withManyFiles (e, r); entry (e, r, resources + "z-23.bin").content += "!"; }, {},
          "Bundle checksum failed." },
        { "a large file's checksum before a small file's size", spoilLarge, declare (resources + "z-3.bin", -1), "Bundle checksum failed." },
        { "a large file's size before a small file's checksum",
          [=] (Entries& e, const qv::Release& r) { withManyFiles (e, r); entry (e, r, resources + "z-5.bin").content += "!"; },
          declare (large, 1), "Truncated or oversized bundle file." },
        { "a large file's checksum before a later file without a record",
          [=] (Entries& e, const qv::Release& r) { spoilLarge (e, r); add (e, r, resources + "z-without-record.bin"); }, {},
          "Bundle checksum failed." },
        { "a large file's checksum before a later file where a folder must go",
          [=] (Entries& e, const qv::Release& r)
          {
              // z-0.bin is a file, so z-0.bin/inner needs a folder where that file stands.
              withManyFiles (e, r);
              add (e, r, resources + "z-0.bin/inner");
              // Records are rebuilt before spoiling the large file, so its record keeps the hash
              // of its old content.
              updateChecksums (e, r);
              entry (e, r, large).content.back() = 'M';
          },
          {}, "Bundle checksum failed." },
    });
}

TEST (extract, entry_holding_other_than_its_declared_size)
{
    const auto release = freeRelease();
    const auto entries = validEntries (release);
    std::vector<Case> cases;

    // Info.plist is deflated, the read-me stored.
    for (const auto& path : { maravelInfo, tessalyReadMe })
    {
        // const_cast only because entry takes a non-const list; it is used just to read the
        // content's size.
        const auto size = (juce::uint32) entry (*const_cast<Entries*> (&entries), release, path).content.size();

        // One byte under and one over the real size, for the deflated and the stored entry alike.
        for (const auto declared : { size - 1, size + 1 })
            cases.push_back ({ path == maravelInfo ? "deflated" : "stored",
                               {},
                               [=] (juce::MemoryBlock& p, const qv::Release& r) { declareSize (p, rootOf (r) + path, declared); },
                               "Truncated or oversized bundle file." });
    }

    expectFailures (cases);
}

TEST (extract, beta_release_expects_beta_bundle_names)
{
    TemporaryFolder folder;
    // For a beta version, the expected bundle names gain " Beta", as the staged paths below show.
    const qv::Release beta { "2.0.0-beta.3", "", "Premium", "macos-universal", "{}" };
    auto entries = validEntries (beta);

    extractPackage (zip (entries), beta, folder.child ("stage-0"));
    EXPECT_TRUE (folder.child ("stage-0/VST3/Tessaly Beta.vst3/Contents/MacOS/Tessaly Beta").existsAsFile());
    EXPECT_TRUE (folder.child ("stage-0/AU/Maravel Premium Beta.component/Contents/Info.plist").existsAsFile());

    // The stable names lie outside the expected bundles and are ignored.
    for (auto& e : entries)
        e.name = juce::String (e.name).replace (" Beta", "").toStdString();

    // Checksums are rebuilt after the renaming, so the names alone are what fails.
    updateChecksums (entries, beta);
    EXPECT_FAILURE (extractPackage (zip (entries), beta, folder.child ("stage-1")), "Missing plugin bundle.");
}

TEST (extract, execute_bits_follow_the_entry_mode)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    auto entries = validEntries (release);
    // Each mode with whether all three execute bits are expected after staging: any one of them
    // (owner, group or other) yields 0111, none yields 0, and mode 0 counts as none.
    const std::pair<juce::uint32, bool> modes[] = {
        { 0100755, true }, { 0100700, true }, { 0100010, true }, { 0100001, true },
        { 0100644, false }, { 0100666, false }, { 0, false },
    };

    // File names carry the mode in decimal; e.g. 0100755 is 33261, which juce::String writes the
    // same way below.
    for (const auto& [mode, executable] : modes)
        add (entries, release, "VST3/Tessaly.vst3/Contents/Resources/mode-" + std::to_string (mode), "x", mode);

    updateChecksums (entries, release);
    extractPackage (zip (entries), release, folder.child ("stage-0"));

    for (const auto& [mode, executable] : modes)
    {
        SCOPED_TRACE (mode);
        const auto staged = modeOf (folder.child ("stage-0/VST3/Tessaly.vst3/Contents/Resources/mode-" + juce::String (mode)));
        EXPECT_EQ (staged & 0111, executable ? 0111u : 0u);
    }

    // The bundle's own executable comes with its execute bits set too.
    EXPECT_EQ (modeOf (folder.child ("stage-0/VST3/Tessaly.vst3/Contents/MacOS/Tessaly")) & 0111, 0111u);
}

TEST (extract, file_system_failures_carry_details)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    // The expected detail lines: CR LF, the full path, its length in characters, and the system's
    // error text.
    const auto details = [] (const juce::File& file, const char* error)
    {
        return "\r\n" + file.getFullPathName() + "\r\nPath length: " + juce::String (file.getFullPathName().length()) + "\r\n" + error;
    };

    {
        // A file where a folder must go.
        auto entries = validEntries (release);
        // Info.plist is a file, so a folder of that name cannot be made for inner.
        add (entries, release, maravelInfo + "/inner");
        updateChecksums (entries, release);
        const auto staging = folder.child ("stage-0");
        EXPECT_FAILURE (extractPackage (zip (entries), release, staging),
                        text ("Cannot create bundle directory." + details (staging.getChildFile (maravelInfo), "File exists")));
    }

    {
        // A name longer than the file system allows.
        auto entries = validEntries (release);
        // 256 characters in one name component, longer than the file system allows.
        const auto path = "VST3/Tessaly.vst3/Contents/Resources/" + std::string (256, 'n');
        add (entries, release, path);
        updateChecksums (entries, release);
        const auto staging = folder.child ("stage-1");
        EXPECT_FAILURE (extractPackage (zip (entries), release, staging),
                        text ("Cannot stage bundle." + details (staging.getChildFile (path), "File name too long")));
    }

    {
        // The disk fills up while a file is written.
        auto entries = validEntries (release);
        const auto path = "VST3/Tessaly.vst3/Contents/Resources/large.bin";
        // A 1 MiB file, four times the size limit set below.
        add (entries, release, path, std::string (1 << 20, 'L'));
        updateChecksums (entries, release);
        const auto package = zip (entries);
        const auto staging = folder.child ("stage-2");

        // With the limit set just before extraction and kept until the end of the block, writing
        // the 1 MiB file must fail with "File too large".
        FileSizeLimit limit (256 * 1024);
        EXPECT_FAILURE (extractPackage (package, release, staging),
                        text ("Cannot write staged bundle." + details (staging.getChildFile (path), "File too large")));
    }
}

TEST (extract, leaves_what_it_staged_when_a_later_step_fails)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    auto entries = validEntries (release);
    // A record for a file that is not in the package, so the failure comes after the bundle files
    // have been written.
    entry (entries, release, "BUNDLE-SHA256SUMS.txt").content += sha256 (std::string ("x")) + "  VST3/Tessaly.vst3/Contents/absent.txt\n";

    EXPECT_FAILURE (extractPackage (zip (entries), release, folder.child ("stage-0")), "Missing bundle file.");
    // Files already staged stay in place, while signed-release.json is not written, so it appears
    // only once every check has passed.
    EXPECT_TRUE (folder.child ("stage-0").getChildFile (tessalyReadMe).existsAsFile());
    EXPECT_TRUE (folder.child ("stage-0").getChildFile (maravelInfo).existsAsFile());
    EXPECT_FALSE (folder.child ("stage-0/signed-release.json").exists());
}

//==============================================================================
// Packages made by the maker's own tools, verified by the code-signature stand-in.

juce::String run (const juce::StringArray& arguments, const juce::File& workingFolder)
{
    // env -C runs the command inside workingFolder; all output is read before waiting, and a
    // nonzero exit code fails the test with that output shown.
    juce::ChildProcess process;
    juce::StringArray command { "/usr/bin/env", "-C", workingFolder.getFullPathName() };
    command.addArray (arguments);
    EXPECT_TRUE (process.start (command));
    const auto output = process.readAllProcessOutput();
    EXPECT_TRUE (process.waitForProcessToFinish (60000));
    EXPECT_EQ (process.getExitCode(), 0u) << output;
    return output;
}

juce::File tool (const char* name)
{
    // The tools are looked for next to the running test executable.
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (name);
}

// Writes sample bundles with the release tool, then packs them; pack prints the package's SHA-256,
// which must match the hash of the written file.
juce::MemoryBlock packedSamples (const TemporaryFolder& folder, const qv::Release& release)
{
    const auto releaseTool = tool ("ondrel-release").getFullPathName();
    run ({ releaseTool, "sample", "--edition", release.edition, "--version", release.version, "--platform", release.platform, "--output", "bundles" },
         folder.path());

    const auto printed = run ({ releaseTool, "pack", "--edition", release.edition, "--version", release.version, "--platform", release.platform,
                                "--bundles", "bundles", "--output", "." },
                              folder.path());

    juce::MemoryBlock package;
    EXPECT_TRUE (folder.child (release.filename()).loadFileAsData (package));
    EXPECT_EQ (printed.trim().toStdString(), sha256 (package));
    return package;
}

TEST (extract, stages_and_verifies_a_package_made_by_the_release_tool)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    const auto package = packedSamples (folder, release);

    // Packing is repeatable.
    ASSERT_TRUE (folder.child (release.filename()).deleteFile());
    // Deleting the package and packing again must give identical bytes.
    EXPECT_EQ (sha256 (packedSamples (folder, release)), sha256 (package));

    const auto staging = folder.child ("stage-0");
    // With true, the code-signature check runs as well, the one whose failure the next test
    // expects.
    extractPackage (package, release, staging, true);

    for (const auto* executable : { "VST3/Maravel Free.vst3/Contents/MacOS/Maravel Free", "VST3/Tessaly.vst3/Contents/MacOS/Tessaly",
                                    "AU/Maravel Free.component/Contents/MacOS/Maravel Free", "AU/Tessaly.component/Contents/MacOS/Tessaly" })
        EXPECT_EQ (modeOf (staging.getChildFile (executable)) & 0777, 0755u) << executable;

    EXPECT_TRUE (staging.getChildFile ("AU/Tessaly.component/Contents/_CodeSignature/CodeResources").existsAsFile());
    EXPECT_TRUE (staging.getChildFile ("signed-release.json").existsAsFile());
}

TEST (extract, a_bundle_changed_after_sealing_stops_the_extraction)
{
    TemporaryFolder folder;
    const auto release = freeRelease();
    run ({ tool ("ondrel-release").getFullPathName(), "sample", "--edition", release.edition, "--version", release.version, "--platform",
           release.platform, "--output", "bundles" },
         folder.path());
    // Appending text after the sample bundles have been made changes a file the seal covers.
    ASSERT_TRUE (folder.child ("bundles/AU/Tessaly.component/Contents/Resources/Read Me.txt").appendText ("changed"));

    // The release tool would refuse to pack this; pack it as it would.
    const auto package = zip (entriesOf (folder.child ("bundles"), release));

    const auto staging = folder.child ("stage-0");
    const auto bundle = staging.getChildFile ("AU/Tessaly.component");
    // The expected tool output for the changed file; the failure message keeps only its first 200
    // characters.
    const auto output = bundle.getFullPathName() + ": a sealed resource is missing or invalid (file modified: "
                        + bundle.getChildFile ("Contents/Resources/Read Me.txt").getFullPathName() + ")\n";
    EXPECT_FAILURE (extractPackage (package, release, staging, true), text ("Plugin code signature failed: " + output.substring (0, 200)));
    // No signed release is staged when the signature check fails.
    EXPECT_FALSE (staging.getChildFile ("signed-release.json").exists());
}
} // namespace
