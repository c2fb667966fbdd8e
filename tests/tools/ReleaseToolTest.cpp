// The maker's ondrel-release, run as a real program: keygen, sign, pack,
// verify and serve. This suite's engine is built with its service origin on
// TOOLS_TEST_PORT, where the tests start the development service.

#include "ReleaseTool.h"

#include <feed/SignedFeeds.h>
#include <package/Packages.h>

#include <core/Core.h>
#include <support/TestSupport.h>

#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

namespace
{
using testing_support::TemporaryFolder;
using namespace release_tool;

// Whole seconds since the epoch; the tests pass this value both to --expires and to verifyFeed as
// the current time.
juce::int64 now()
{
    return juce::Time::currentTimeMillis() / 1000;
}

// 64 copies of one character, the length of a hex SHA-256 digest. hash('b') is lowercase and
// accepted; hash('B') is refused in the sign refusal test.
std::string hash (char c)
{
    return std::string (64, c);
}

// Tests replace entries by position, so the order is fixed: 2 is the secret path, 4 the version, 6
// the hash, 8 the product, 10 the platform, 11 the --expires flag and 12 its value. run prepends
// the tool path later, so these positions do not shift.
juce::StringArray signArguments (const juce::File& secret, const juce::String& version, const juce::String& product, const juce::String& platform, juce::int64 expires)
{
    return { "sign", "--secret", secret.getFullPathName(), "--version", version, "--sha256", hash ('b'),
             "--product", product, "--platform", platform, "--expires", juce::String (expires) };
}

TEST (release_tool, keygen_writes_a_private_secret_key_and_prints_its_public_key)
{
    TemporaryFolder folder;
    const auto secret = folder.child ("maker.key");

    // Only stdout is captured, so the output must be exactly the public key line with nothing else
    // mixed in.
    const auto made = run ({ "keygen", "--secret", secret.getFullPathName() }, juce::ChildProcess::wantStdOut);
    ASSERT_EQ (made.exitCode, 0) << made.output;
    ASSERT_TRUE (qv::matches (made.output, "[a-f0-9]{64}\n")) << made.output;
    const auto publicKey = made.output.substr (0, 64);

    struct stat status {};
    ASSERT_EQ (::stat (secret.getFullPathName().toRawUTF8(), &status), 0);
    EXPECT_EQ (status.st_mode & 07777, 0600u);

    const auto secretText = secret.loadFileAsString().toStdString();
    // The secret file holds 128 hex characters. Its last 64 must equal the printed public key, and
    // the .pub file must hold the same key plus a newline.
    ASSERT_TRUE (qv::matches (secretText, "[a-f0-9]{128}\n"));
    EXPECT_EQ (secretText.substr (64, 64), publicKey);
    EXPECT_EQ (folder.child ("maker.key.pub").loadFileAsString().toStdString(), publicKey + "\n");

    // A feed signed with the new secret verifies with the printed key alone.
    const auto signedNow = run (signArguments (secret, "1.4.0", "maravel-free", "macos-universal", now() + 60), juce::ChildProcess::wantStdOut);
    ASSERT_EQ (signedNow.exitCode, 0) << signedNow.output;
    const auto feed = signed_feeds::text (signedNow.output);
    EXPECT_EQ (qv::verifyFeed (feed, "Free", "macos-universal", now(), true, publicKey).version, "1.4.0");
    // The development public key must not verify this feed, which shows the feed was signed with
    // the new pair.
    EXPECT_FAILURE (qv::verifyFeed (feed, "Free", "macos-universal", now(), true, signed_feeds::developmentPublicKey()),
                    "Update signature verification failed.");
    // The first 64 characters of the secret file are the half that is not the public key; they
    // must not appear in what sign prints.
    EXPECT_EQ (signedNow.output.find (secretText.substr (0, 64)), std::string::npos);
}

TEST (release_tool, keygen_never_replaces_a_key)
{
    TemporaryFolder folder;
    const auto secret = folder.child ("maker.key");
    ASSERT_EQ (run ({ "keygen", "--secret", secret.getFullPathName() }).exitCode, 0);
    const auto before = secret.loadFileAsString();

    const auto again = run ({ "keygen", "--secret", secret.getFullPathName() });
    // The second keygen fails with status 1 and leaves the existing key byte-for-byte unchanged.
    EXPECT_EQ (again.exitCode, 1);
    EXPECT_NE (again.output.find ("already exists"), std::string::npos) << again.output;
    EXPECT_EQ (secret.loadFileAsString(), before);

    // Nor its public half: nothing is written then.
    const auto other = folder.child ("other.key");
    // An existing .pub file is enough to make keygen refuse, even when the secret path is free,
    // and then neither file is written.
    testing_support::writeText (folder.child ("other.key.pub"), "taken\n");
    EXPECT_EQ (run ({ "keygen", "--secret", other.getFullPathName() }).exitCode, 1);
    EXPECT_FALSE (other.exists());
    EXPECT_EQ (folder.child ("other.key.pub").loadFileAsString(), "taken\n");
}

TEST (release_tool, sign_writes_a_feed_the_installer_verifies)
{
    TemporaryFolder folder;
    const auto output = folder.child ("feed.json");
    // Uses a prerelease version, another platform and the premium product, with an expiry 7000
    // seconds ahead, so these values pass the round trip through sign and verify.
    auto arguments = signArguments (privateSecret (folder), "2.0.0-beta.3", "maravel-premium", "windows-x64", now() + 7000);
    arguments.addArray ({ "--output", output.getFullPathName() });

    const auto made = run (arguments);
    ASSERT_EQ (made.exitCode, 0) << made.output;
    // With --output, sign prints nothing.
    EXPECT_EQ (made.output, "");

    // The premium product string given to sign is verified here against the Premium edition.
    const auto release = qv::verifyFeed (output.loadFileAsString(), "Premium", "windows-x64", now(), true, signed_feeds::developmentPublicKey());
    EXPECT_EQ (release.version, "2.0.0-beta.3");
    EXPECT_EQ (release.sha256.toStdString(), hash ('b'));

    struct stat status {};
    ASSERT_EQ (::stat (output.getFullPathName().toRawUTF8(), &status), 0);
    // The feed is written 0644, readable by others, while the key stays 0600.
    EXPECT_EQ (status.st_mode & 07777, 0644u);
}

TEST (release_tool, sign_refuses_what_no_installer_would_accept)
{
    TemporaryFolder folder;
    const auto output = folder.child ("feed.json");
    const auto publicKey = folder.child ("key.pub");
    testing_support::writeText (publicKey, signed_feeds::developmentPublicKey() + "\n");

    struct Case
    {
        const char* name;
        juce::StringArray arguments;
    };

    // Starts from a valid list with the checked-in key, replaces one entry by position, and adds
    // --output, so each refusal can also be checked by the feed file not appearing.
    const auto with = [&] (int index, const juce::String& value) {
        auto arguments = signArguments (developmentSecret, "1.4.0", "maravel-free", "macos-universal", now());
        arguments.set (index, value);
        arguments.addArray ({ "--output", output.getFullPathName() });
        return arguments;
    };

    // Each case spoils exactly one argument: a two-part version, an uppercase hash, a product and
    // a platform the tool refuses, a non-numeric expiry, the public key file as the secret, a
    // secret that does not exist, and a misspelt option in place of --expires.
    const Case cases[] = {
        { "version", with (4, "1.4") },
        { "hash", with (6, juce::String (hash ('B'))) },
        { "product", with (8, "maravel-pro") },
        { "platform", with (10, "linux-x64") },
        { "expiry", with (12, "soon") },
        { "public key as secret", with (2, publicKey.getFullPathName()) },
        { "missing secret", with (2, folder.child ("none.key").getFullPathName()) },
        { "unknown option", with (11, "--plattform") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto refused = run (c.arguments);
        EXPECT_EQ (refused.exitCode, 1);
        // rfind starting at position 0 can only match at the start, so this checks that the output
        // begins with the sign command's prefix.
        EXPECT_EQ (refused.output.rfind ("ondrel-release sign: ", 0), 0u) << refused.output;
        // No case may leave the output file behind, not even a partial one.
        EXPECT_FALSE (output.exists());
    }
}

TEST (release_tool, sign_and_pack_never_touch_the_secret_key)
{
    TemporaryFolder folder;
    const auto secret = privateSecret (folder);
    const auto secretText = contentOf (secret);

    // sign's --output points at the secret key itself.
    auto signOver = signArguments (secret, "1.4.0", "maravel-free", "macos-universal", now() + 60);
    signOver.addArray ({ "--output", secret.getFullPathName() });
    const auto bundles = folder.child ("bundles");
    sample (bundles, releaseOf ("Free", "1.4.0"));

    // sign and pack are both aimed at the key file; both must refuse with the same "never written
    // over" message naming the key.
    const std::pair<const char*, juce::StringArray> overwrites[] = {
        { "sign", signOver },
        { "pack", packArguments (bundles, secret, releaseOf ("Free", "1.4.0")) },
    };

    for (const auto& [command, arguments] : overwrites)
    {
        SCOPED_TRACE (command);
        const auto refused = run (arguments);
        EXPECT_EQ (refused.exitCode, 1);
        EXPECT_EQ (refused.output, "ondrel-release " + std::string (command) + ": " + secret.getFullPathName().toStdString()
                                       + " already exists; it is never written over\n");
    }

    struct stat status {};
    ASSERT_EQ (::stat (secret.getFullPathName().toRawUTF8(), &status), 0);
    EXPECT_EQ (status.st_mode & 07777, 0600u);
    EXPECT_EQ (contentOf (secret), secretText);
    // Only the key and the bundles folder exist afterwards, so neither refused command left a
    // temporary or partial file.
    EXPECT_EQ (folder.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2) << "nothing else written";

    // The key is read only from a regular file of its own, never through a
    // link, and never waited for on a FIFO.
    const auto link = folder.child ("link.key");
    // Creates link.key as a symbolic link that points at the private key.
    ASSERT_TRUE (secret.createSymbolicLink (link, false));
    const auto fifo = folder.child ("fifo.key");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const std::pair<juce::File, std::string> unreadable[] = {
        { link, " is a symbolic link, not a file" },
        { fifo, " is not a regular file" },
    };

    for (const auto& [file, reason] : unreadable)
    {
        // Each path is refused with a message naming it, and sign exits 1 without trying to use it
        // as a key.
        const auto refused = run (signArguments (file, "1.4.0", "maravel-free", "macos-universal", now() + 60));
        EXPECT_EQ (refused.exitCode, 1);
        EXPECT_EQ (refused.output, "ondrel-release sign: " + file.getFullPathName().toStdString() + reason + "\n");
    }

    // A key that others may read still signs, with a warning.
    const auto shared = run (signArguments (developmentSecret, "1.4.0", "maravel-free", "macos-universal", now() + 60), juce::ChildProcess::wantStdErr);
    EXPECT_EQ (shared.exitCode, 0);
    EXPECT_EQ (shared.output, "ondrel-release sign: warning: group or others may read the secret key file "
                                  + developmentSecret.getFullPathName().toStdString() + " (chmod 600 it)\n");
}

TEST (release_tool, pack_refuses_what_the_installer_would_not_take_and_writes_nothing)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& bundles)> spoil;
        std::function<std::string (const juce::File& bundles)> message;
        // Defaults to the sampled version; only the last case packs a version that has no bundles.
        juce::String packedVersion = "1.4.0";
    };

    const auto resources = [] (const juce::File& bundles) { return bundles.getChildFile ("VST3/Tessaly.vst3/Contents/Resources"); };
    // Names in these refusals are shown relative to the package's top folder, which begins with
    // the Free 1.4.0 macOS universal package name.
    const std::string top = "Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE/VST3/Tessaly.vst3/Contents/Resources/";

    // Each case damages the sampled bundles in one way and gives the start of the message
    // expected. The line feed case expects the newline printed as a backslash and n. The case
    // collision names the sample's existing Read Me.txt. The sealed-bundle case checks only the
    // message prefix, because the rest of the message follows it.
    const Case cases[] = {
        { "a symbolic link",
          [&] (const juce::File& bundles) { ASSERT_TRUE (developmentSecret.createSymbolicLink (resources (bundles).getChildFile ("Key.txt"), false)); },
          [&] (const juce::File& bundles) { return "symbolic link: " + resources (bundles).getChildFile ("Key.txt").getFullPathName().toStdString(); } },
        { "a FIFO",
          [&] (const juce::File& bundles) { ASSERT_EQ (::mkfifo (resources (bundles).getChildFile ("pipe").getFullPathName().toRawUTF8(), 0644), 0); },
          [&] (const juce::File& bundles) { return "not a file or folder: " + resources (bundles).getChildFile ("pipe").getFullPathName().toStdString(); } },
        { "an empty folder",
          [&] (const juce::File& bundles) { ASSERT_TRUE (resources (bundles).getChildFile ("Empty").createDirectory().wasOk()); },
          [&] (const juce::File& bundles) { return "empty folder: " + resources (bundles).getChildFile ("Empty").getFullPathName().toStdString() + " (the installer creates no empty folders)"; } },
        { "a device name",
          [&] (const juce::File& bundles) { testing_support::writeText (resources (bundles).getChildFile ("con.txt"), "device"); },
          [&] (const juce::File&) { return "the installer refuses the name \"" + top + "con.txt\""; } },
        { "a line feed in a name",
          [&] (const juce::File& bundles) { testing_support::writeText (resources (bundles).getChildFile ("Read\nMe"), "two lines"); },
          [&] (const juce::File&) { return "the installer refuses the name \"" + top + "Read\\nMe\""; } },
        { "names equal ignoring case",
          [&] (const juce::File& bundles) { testing_support::writeText (resources (bundles).getChildFile ("READ ME.TXT"), "shouting"); },
          [&] (const juce::File&) { return "the installer refuses two names equal ignoring case: \"" + top + "READ ME.TXT\" and \"" + top + "Read Me.txt\""; } },
        { "a bundle changed after sealing",
          [&] (const juce::File& bundles) { ASSERT_TRUE (resources (bundles).getChildFile ("Read Me.txt").appendText ("changed")); },
          [&] (const juce::File&) { return std::string ("no installer would take this package: Plugin code signature failed: "); } },
        { "bundles of another version",
          [] (const juce::File&) {},
          [] (const juce::File&) { return std::string ("no installer would take this package: Missing plugin bundle."); },
          "1.5.0-beta.1" },
    };

    // Every case gets a fresh folder and fresh sample bundles, so the damage from one case never
    // carries into another.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder folder;
        const auto bundles = folder.child ("bundles");
        sample (bundles, releaseOf ("Free", "1.4.0"));
        c.spoil (bundles);

        const auto output = folder.child ("releases");
        ASSERT_TRUE (output.createDirectory().wasOk());
        const auto refused = run (packArguments (bundles, output, releaseOf ("Free", c.packedVersion)));

        EXPECT_EQ (refused.exitCode, 1);
        EXPECT_EQ (refused.output.rfind ("ondrel-release pack: " + c.message (bundles), 0), 0u) << refused.output;
        // Adding the non-hidden entries to those matching .* counts hidden leftovers too, so any
        // temporary file left in the output folder fails the case.
        EXPECT_EQ (output.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*")
                       + output.getNumberOfChildFiles (juce::File::findFilesAndDirectories, ".*"),
                   0);
    }
}

TEST (release_tool, seal_refuses_names_the_installer_refuses)
{
    // Each pair is the path added under Contents and the name as the refusal shows it. For the
    // case collision, the shown text includes the quote and separator, so both names fit the
    // single-name message.
    const std::pair<const char*, std::string> cases[] = {
        { "Resources/COM1.txt", "Resources/COM1.txt" },
        { "Resources/trailing.", "Resources/trailing." },
        { "Resources/a:b", "Resources/a:b" },
        { "Resources/READ ME.TXT", "Resources/READ ME.TXT\" and \"Resources/Read Me.txt" },
    };

    for (const auto& [added, shown] : cases)
    {
        SCOPED_TRACE (added);
        TemporaryFolder folder;
        sample (folder.child ("bundles"), releaseOf ("Free", "1.4.0"));
        const auto bundle = folder.child ("bundles/VST3/Tessaly.vst3");
        const auto seal = bundle.getChildFile ("Contents/_CodeSignature/CodeResources");
        const auto before = seal.loadFileAsString();
        // The file is written inside the already sealed bundle; seal must then refuse and leave
        // CodeResources as it was.
        testing_support::writeText (bundle.getChildFile ("Contents").getChildFile (added), "added");

        const auto refused = run ({ "seal", bundle.getFullPathName() });
        EXPECT_EQ (refused.exitCode, 1);
        EXPECT_EQ (refused.output, "ondrel-release seal: the installer refuses the name \"" + shown + "\" in " + bundle.getFullPathName().toStdString() + "\n");
        EXPECT_EQ (seal.loadFileAsString(), before);
    }
}

TEST (release_tool, pack_gives_the_same_bytes_whatever_the_umask_and_modes)
{
    TemporaryFolder folder;
    const auto release = releaseOf ("Free", "1.4.0");
    std::set<std::string> hashes;

    // 022, 077 and 002 give the sampled files different group and other permission bits, yet all
    // three packages must be byte-identical.
    for (const mode_t mask : { 022, 077, 002 })
    {
        SCOPED_TRACE (mask);
        const auto bundles = folder.child ("bundles-" + juce::String (mask));
        // The umask is changed only around sample and restored before pack, so only the inputs
        // differ between rounds.
        const auto previous = ::umask (mask);
        sample (bundles, release);
        ::umask (previous);

        // Set-user-ID and sticky bits are never carried along.
        if (mask == 077)
        {
            const auto contents = bundles.getChildFile ("VST3/Tessaly.vst3/Contents");
            // Only in the 077 round, the executable gets set-user-ID (04700) and Resources gets
            // the sticky bit (01700).
            ASSERT_EQ (::chmod (contents.getChildFile ("MacOS/Tessaly").getFullPathName().toRawUTF8(), 04700), 0);
            ASSERT_EQ (::chmod (contents.getChildFile ("Resources").getFullPathName().toRawUTF8(), 01700), 0);
        }

        const auto output = folder.child ("package-" + juce::String (mask) + ".zip");
        const auto packed = run (packArguments (bundles, output, release), juce::ChildProcess::wantStdOut);
        ASSERT_EQ (packed.exitCode, 0) << packed.output;
        // pack prints the package's hex SHA-256 and a newline. The set collects those lines, and
        // size 1 at the end proves all three rounds matched.
        EXPECT_EQ (packed.output, packages::sha256 (contentOf (output)) + "\n");
        hashes.insert (packed.output);

        // Folders 0755, executables 0755, everything else 0644.
        juce::ZipFile archive (output);
        for (int i = 0; i < archive.getNumEntries(); ++i)
        {
            const auto* entry = archive.getEntry (i);
            // Zip external attributes keep the Unix mode in the upper 16 bits, so shifting by 16
            // gives type and permission bits, for example 0100755 for a regular executable.
            const auto mode = entry->externalFileAttributes >> 16;
            // A name ending in '/' is a folder, 040755; any path containing /MacOS/ is an
            // executable, 0100755; the rest are 0100644.
            const auto expected = entry->filename.endsWithChar ('/') ? 040755u : entry->filename.contains ("/MacOS/") ? 0100755u : 0100644u;
            EXPECT_EQ (mode, expected) << entry->filename;
        }
    }

    EXPECT_EQ (hashes.size(), 1u);
}

TEST (release_tool, verify_runs_the_installers_checks_on_a_release)
{
    TemporaryFolder folder;
    const auto temporary = folder.child ("tmp");
    ASSERT_TRUE (temporary.createDirectory().wasOk());
    // TMPDIR points inside the test folder, so the last check can see whether verify removed
    // everything it extracted.
    const testing_support::ScopedEnvironment variable ("TMPDIR", temporary.getFullPathName());

    const auto secret = privateSecret (folder);
    const auto release = releaseOf ("Free", "1.4.0");
    const auto package = publish (folder.child ("releases"), release);

    // Signs a feed for file by replacing the fixed hash at position 6 with the file's real
    // SHA-256, then writes it under name in the folder.
    const auto feedFor = [&] (const juce::File& file, const juce::String& name, juce::int64 expires) {
        auto arguments = signArguments (secret, "1.4.0", "maravel-free", "macos-universal", expires);
        arguments.set (6, juce::String (packages::sha256 (contentOf (file))));
        arguments.addArray ({ "--output", folder.child (name).getFullPathName() });
        EXPECT_EQ (run (arguments).exitCode, 0);
        return folder.child (name);
    };

    const auto feed = feedFor (package, "feed.json", now() + 3600);
    // Expires one second in the past.
    const auto expired = feedFor (package, "expired.json", now() - 1);

    const auto tampered = folder.child ("tampered.zip");
    auto bytes = contentOf (package);
    // Flipping the lowest bit of the last byte changes the hash but not the size.
    bytes.back() ^= 1;
    testing_support::writeBytes (tampered, bytes.data(), bytes.size());

    // A package whose bundle no longer matches its seal, made without pack.
    sample (folder.child ("bundles"), release);
    ASSERT_TRUE (folder.child ("bundles/AU/Tessaly.component/Contents/Info.plist").appendText ("changed"));
    // packages::zip builds the archive without pack's checks, so the broken seal ends up in the
    // package. Its feed signs the real hash, so only the seal check can fail.
    const auto brokenBytes = packages::zip (packages::entriesOf (folder.child ("bundles"), release));
    const auto broken = folder.child ("broken.zip");
    testing_support::writeBytes (broken, brokenBytes.getData(), brokenBytes.getSize());
    const auto brokenFeed = feedFor (broken, "broken.json", now() + 3600);

    // One byte over what the installer's service client takes.
    const auto oversized = folder.child ("oversized.zip");
    ASSERT_TRUE (package.copyFileTo (oversized));
    // 80 × 1024 × 1024 = 83886080, so 83886081 is one byte over; truncate extends the copy with
    // zero bytes.
    ASSERT_EQ (::truncate (oversized.getFullPathName().toRawUTF8(), 83886081), 0);
    const auto oversizedFeed = folder.child ("oversized.json");
    // Pads the good feed with trailing spaces up to 65537 bytes, one over 64 × 1024 = 65536,
    // leaving its text in front of the padding as it was.
    testing_support::writeText (oversizedFeed, feed.loadFileAsString() + juce::String::repeatedString (" ", 65537 - (int) feed.getSize()));
    ASSERT_EQ (oversizedFeed.getSize(), 65537);

    struct Case
    {
        const char* name;
        juce::File package, feed;
        juce::String edition;
        bool ignoreExpiry;
        std::string output; // a regular expression
        int exitCode;
    };

    const auto refusal = [] (const std::string& message) { return "ondrel-release verify: " + message + "\n"; };
    // The success line gives the package name, then the release, then 4 bundles, 16 files and any
    // byte count. Dots are escaped because the expected output is a regular expression.
    const std::string holds = "Ondrel-Maravel-Free-1\\.4\\.0-macOS-Universal-STABLE\\.zip: Maravel Free 1\\.4\\.0 for macos-universal: 4 bundles, 16 files, [0-9]+ bytes\n";

    const Case cases[] = {
        { "a good release", package, feed, "Free", false, holds, 0 },
        { "an expired feed, its expiry ignored", package, expired, "Free", true, holds, 0 },
        { "an expired feed", package, expired, "Free", false, refusal ("Update metadata expired\\. Check your clock and try again\\."), 1 },
        { "a tampered package", tampered, feed, "Free", false, refusal ("Downloaded package hash does not match the signed release\\."), 1 },
        { "another edition", package, feed, "Premium", false, refusal ("Update is for another product or platform\\."), 1 },
        { "a broken seal", broken, brokenFeed, "Free", false, refusal ("Plugin code signature failed: [\\s\\S]*Tessaly\\.component[\\s\\S]*"), 1 },
        { "a package over 80 MiB", oversized, feed, "Free", false, refusal ("Service response exceeds the allowed size\\."), 1 },
        { "a feed over 64 KiB", package, oversizedFeed, "Free", false, refusal ("Service response exceeds the allowed size\\."), 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::StringArray arguments { "verify", "--package", c.package.getFullPathName(), "--feed", c.feed.getFullPathName(),
                                      "--edition", c.edition, "--platform", "macos-universal" };
        // Only the second case passes --ignore-expiry, so the same expired feed both passes and
        // fails depending on this flag.
        if (c.ignoreExpiry)
            arguments.add ("--ignore-expiry");

        const auto verified = run (arguments);
        EXPECT_EQ (verified.exitCode, c.exitCode);
        EXPECT_TRUE (qv::matches (verified.output, c.output)) << verified.output;
    }

    // Every check extracted into a temporary folder of its own, now gone.
    EXPECT_EQ (temporary.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

// A Premium release built by hand for download by version. Its hash field is 64 '0' characters.
qv::Release premium (const juce::String& version)
{
    return { version, juce::String::repeatedString ("0", 64), "Premium", "macos-universal", {} };
}

TEST (release_tool, serve_answers_the_installer_with_verified_releases_and_their_packages)
{
    TemporaryFolder releases;
    // Among macOS Free releases, 1.4.0 is the one to offer: 1.10.0-beta.1 is a beta and 9.0.0 is
    // for windows-x64. Among Premium releases, 2.0.0 is newer than 1.9.0.
    const auto free140 = publish (releases.path(), releaseOf ("Free", "1.4.0"));
    publish (releases.path(), releaseOf ("Free", "1.3.9"));
    publish (releases.path(), releaseOf ("Free", "1.10.0-beta.1"));
    publish (releases.path(), releaseOf ("Free", "9.0.0", "windows-x64"));
    const auto premium200 = publish (releases.path(), releaseOf ("Premium", "2.0.0"));
    const auto premium190 = publish (releases.path(), releaseOf ("Premium", "1.9.0"));

    // Not releases, so never looked at: a stable version named as a beta, and
    // a name without edition and platform.
    testing_support::writeText (releases.child ("Ondrel-Maravel-Free-9.0.0-macOS-Universal-BETA.zip"), "not a package");
    testing_support::writeText (releases.child ("Ondrel-Maravel-Free-9.0.0.zip"), "not a package");

    // The service signs its answers with its private copy of the development key, and checkRelease
    // and download in the engine ask TOOLS_TEST_PORT.
    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;

    const auto free = qv::checkRelease ("Free");
    EXPECT_EQ (free.version, "1.4.0");
    EXPECT_EQ (free.sha256, qv::digest (free140));
    EXPECT_EQ (downloaded (free), contentOf (free140));

    const auto paid = qv::checkRelease ("Premium");
    EXPECT_EQ (paid.version, "2.0.0");
    EXPECT_EQ (paid.sha256, qv::digest (premium200));
    EXPECT_EQ (downloaded (paid), contentOf (premium200));

    EXPECT_EQ (downloaded (premium ("1.9.0")), contentOf (premium190));
    // No Premium 1.8.0 was published, so the download gets a 404.
    EXPECT_FAILURE (qv::download (premium ("1.8.0"), nullptr), "Download service returned 404. Try again later.");

    // One line per request, each written once its answer has gone out, so
    // they may come in any order.
    std::vector<std::string> log;
    // Two update checks and four downloads make six log lines. Sorting removes their order, and
    // the expected list shows one download by GET and three by POST, one of them the 404.
    for (int i = 0; i < 6; ++i)
        log.push_back (service.readLine());
    std::sort (log.begin(), log.end());
    EXPECT_EQ (log, (std::vector<std::string> { "GET /api/download/maravel-free 200\n",
                                                "POST /api/maravel/installer/download 200\n",
                                                "POST /api/maravel/installer/download 200\n",
                                                "POST /api/maravel/installer/download 404\n",
                                                "POST /api/maravel/updates 200\n",
                                                "POST /api/maravel/updates 200\n" }));

    // The first 64 hex characters of the key file are its secret half; they must not appear
    // anywhere the service printed.
    const auto secret = developmentSecret.loadFileAsString().trim().toStdString();
    // stop kills the service and drains what is left. Together with the announcement and the log
    // lines read, this covers all of its output.
    auto everything = service.output + service.stop();
    for (const auto& line : log)
        everything += line;
    EXPECT_EQ (everything.find (secret.substr (0, 64)), std::string::npos);
}

TEST (release_tool, serve_offers_betas_only_when_asked_and_refuses_unknown_releases)
{
    TemporaryFolder releases;
    publish (releases.path(), releaseOf ("Free", "1.4.0"));
    const auto beta = publish (releases.path(), releaseOf ("Free", "1.5.0-beta.2"));

    {
        // The braces end this service's life before the next one starts, which frees the port.
        Service service (releases.path(), { "--beta" });
        ASSERT_TRUE (service.listening()) << service.output;
        const auto found = qv::checkRelease ("Free");
        EXPECT_EQ (found.version, "1.5.0-beta.2");
        EXPECT_EQ (downloaded (found), contentOf (beta));
    }

    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;
    EXPECT_EQ (qv::checkRelease ("Free").version, "1.4.0");
    // No Premium release was published, so the update check itself gets a 404.
    EXPECT_FAILURE (qv::checkRelease ("Premium"), "Download service returned 404. Try again later.");

    // A second service cannot take the same port.
    Service second (releases.path());
    EXPECT_FALSE (second.listening());
    EXPECT_NE (second.output.find ("cannot listen on 127.0.0.1:" + std::to_string (TOOLS_TEST_PORT)), std::string::npos) << second.output;
    EXPECT_EQ (qv::checkRelease ("Free").version, "1.4.0");
}

TEST (release_tool, serve_will_not_start_with_anything_it_should_not_serve)
{
    const juce::String name = "Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE.zip";

    struct Case
    {
        const char* name;
        std::function<void (const juce::File& package)> place;
        std::string reason;
    };

    const Case cases[] = {
        { "a link to the secret key",
          [] (const juce::File& package) { ASSERT_TRUE (developmentSecret.createSymbolicLink (package, false)); },
          " is a symbolic link, not a file" },
        { "a FIFO",
          [] (const juce::File& package) { ASSERT_EQ (::mkfifo (package.getFullPathName().toRawUTF8(), 0644), 0); },
          " is not a regular file" },
        { "a file over 80 MiB",
          [] (const juce::File& package) {
              ASSERT_TRUE (package.create().wasOk());
              ASSERT_EQ (::truncate (package.getFullPathName().toRawUTF8(), 83886081), 0);
          },
          " is larger than 83886080 bytes" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder releases;
        // Each case puts one unservable thing under a valid package name in an otherwise empty
        // folder; the service must refuse to start and name the file and the reason.
        c.place (releases.child (name));

        Service service (releases.path());
        EXPECT_FALSE (service.listening());
        EXPECT_EQ (service.output, "ondrel-release serve: will not serve " + name.toStdString() + ": "
                                       + releases.child (name).getFullPathName().toStdString() + c.reason + "\n");
    }

    // A package no installer would take, with the installer's reason.
    TemporaryFolder releases;
    // A regular file under a package name that is not a zip is refused with the installer's
    // archive error.
    testing_support::writeText (releases.child (name), "not a package");
    Service service (releases.path());
    EXPECT_FALSE (service.listening());
    EXPECT_EQ (service.output, "ondrel-release serve: will not serve " + name.toStdString() + ": Invalid archive entry count.\n");
}

// One raw request line, sent as it is, and the service's answer.
std::string rawRequest (const std::string& requestLine)
{
    juce::StreamingSocket socket;
    // Gives up after 5000 ms and returns an empty answer, which fails the caller's prefix check.
    if (! socket.connect ("127.0.0.1", TOOLS_TEST_PORT, 5000))
        return {};

    // Connection: close makes the server close after one answer, which ends the read loop below.
    const auto request = requestLine + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    socket.write (request.data(), (int) request.size());

    std::string answer;
    char buffer[4096];
    // A blocking read that returns 0 when the server closes, or a negative value on error; either
    // ends the loop.
    for (int count; (count = socket.read (buffer, sizeof (buffer), true)) > 0;)
        answer.append (buffer, (size_t) count);
    return answer;
}

TEST (release_tool, serve_never_serves_what_replaces_a_package_and_logs_one_line_per_request)
{
    TemporaryFolder releases;
    const auto package = publish (releases.path(), releaseOf ("Free", "1.4.0"));

    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;
    const auto release = qv::checkRelease ("Free");

    // What takes a package's place once the service runs is never offered.
    ASSERT_TRUE (package.deleteFile());
    ASSERT_TRUE (developmentSecret.createSymbolicLink (package, false));
    // The update check now finds no release, and downloading the release found earlier also gets a
    // 404.
    EXPECT_FAILURE (qv::checkRelease ("Free"), "Download service returned 404. Try again later.");
    EXPECT_FAILURE (qv::download (release, nullptr), "Download service returned 404. Try again later.");

    ASSERT_TRUE (package.deleteFile());
    // A FIFO in the same place is not served either.
    ASSERT_EQ (::mkfifo (package.getFullPathName().toRawUTF8(), 0644), 0);
    EXPECT_FAILURE (qv::download (release, nullptr), "Download service returned 404. Try again later.");

    // A line feed in the path is logged as an escape, so it forges no line.
    EXPECT_EQ (rawRequest ("GET /api/forged%0AGET%20/api/download/maravel-free%20200 HTTP/1.1").rfind ("HTTP/1.1 404", 0), 0u);

    // Five requests: two update checks (200, then 404), two downloads by GET (both 404) and the
    // forged GET.
    std::vector<std::string> log;
    for (int i = 0; i < 5; ++i)
        log.push_back (service.readLine());
    std::sort (log.begin(), log.end());
    // %0A is logged as a backslash and n and %20 as a space, so the forged request stays on one
    // log line that ends in its real status, 404.
    EXPECT_EQ (log, (std::vector<std::string> { "GET /api/download/maravel-free 404\n",
                                                "GET /api/download/maravel-free 404\n",
                                                "GET /api/forged\\nGET /api/download/maravel-free 200 404\n",
                                                "POST /api/maravel/updates 200\n",
                                                "POST /api/maravel/updates 404\n" }));

    const auto secret = developmentSecret.loadFileAsString().trim().toStdString();
    EXPECT_EQ ((service.output + service.stop()).find (secret.substr (0, 64)), std::string::npos);
}

TEST (release_tool, serve_offers_only_files_of_their_own_checked_as_at_its_start)
{
    TemporaryFolder releases;
    const auto package = publish (releases.path(), releaseOf ("Free", "1.4.0"));
    TemporaryFolder later;
    const auto newer = publish (later.path(), releaseOf ("Free", "1.6.0"));

    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;

    // Named as newer releases while the service runs: a hard link to the
    // secret key, a second name of a package kept elsewhere, and bytes that
    // are no package.
    const auto keyLink = releases.child (releaseOf ("Free", "9.0.0").filename());
    // A hard link to the service's own key, named as a Free 9.0.0 package, is offered by neither
    // check nor download.
    ASSERT_EQ (::link (service.secret().getFullPathName().toRawUTF8(), keyLink.getFullPathName().toRawUTF8()), 0);
    const auto newerLink = releases.child (newer.getFileName());
    // A second name for the 1.6.0 package kept in the other folder, which gives that file two
    // links.
    ASSERT_EQ (::link (newer.getFullPathName().toRawUTF8(), newerLink.getFullPathName().toRawUTF8()), 0);
    testing_support::writeText (releases.child (releaseOf ("Free", "7.0.0").filename()), "not a package");

    const auto found = qv::checkRelease ("Free");
    // None of the three new names is offered; 1.4.0 is still the newest release served.
    EXPECT_EQ (found.version, "1.4.0");
    EXPECT_EQ (downloaded (found), contentOf (package));

    // Once the package has one name only it passes the checks and is offered.
    ASSERT_TRUE (newer.deleteFile());
    const auto latest = qv::checkRelease ("Free");
    EXPECT_EQ (latest.version, "1.6.0");
    EXPECT_EQ (downloaded (latest), contentOf (newerLink));

    // The key itself never left the service.
    const auto secret = developmentSecret.loadFileAsString().trim().toStdString();
    EXPECT_EQ ((service.output + service.stop()).find (secret.substr (0, 64)), std::string::npos);
    ::unlink (keyLink.getFullPathName().toRawUTF8());
}

TEST (release_tool, serve_answers_a_single_byte_range_of_a_package_with_its_tag)
{
    TemporaryFolder releases;
    const auto package = publish (releases.path(), releaseOf ("Free", "1.4.0"));
    const auto bytes = contentOf (package);
    // The ETag is the package's digest in double quotes and must be sent on every answer,
    // including the 416.
    const auto etag = "\"" + qv::digest (package).toStdString() + "\"";
    const auto size = std::to_string (bytes.size());

    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;

    struct Case
    {
        const char* name;
        httplib::Headers headers;
        int status;
        std::string body, contentRange;
    };

    const Case cases[] = {
        { "no range", {}, 200, bytes, "" },
        { "the rest", { { "Range", "bytes=100-" } }, 206, bytes.substr (100), "bytes 100-" + std::to_string (bytes.size() - 1) + "/" + size },
        { "a slice", { { "Range", "bytes=10-19" } }, 206, bytes.substr (10, 10), "bytes 10-19/" + size },
        { "the rest, tag matching", { { "Range", "bytes=100-" }, { "If-Range", etag } }, 206, bytes.substr (100), "bytes 100-" + std::to_string (bytes.size() - 1) + "/" + size },
        { "another tag: the whole", { { "Range", "bytes=100-" }, { "If-Range", "\"other\"" } }, 200, bytes, "" },
        { "past the end", { { "Range", "bytes=" + size + "-" } }, 416, "", "bytes */" + size },
        { "two ranges: the whole", { { "Range", "bytes=0-9,20-29" } }, 200, bytes, "" },
    };

    // One client is reused for all cases.
    httplib::Client client ("127.0.0.1", TOOLS_TEST_PORT);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto answer = client.Get ("/api/download/maravel-free?platform=mac", c.headers);
        ASSERT_TRUE (answer);
        EXPECT_EQ (answer->status, c.status);
        EXPECT_EQ (answer->get_header_value ("Content-Range"), c.contentRange);
        EXPECT_EQ (answer->get_header_value ("ETag"), etag);
        // The 416 body is not compared; only its status and headers are.
        if (c.status != 416)
            EXPECT_TRUE (answer->body == c.body) << answer->body.size();
    }
}
} // namespace
