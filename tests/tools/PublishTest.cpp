// ondrel-release publish: the releases folder written as a static tree for a
// web server, and publish --check for monitoring it.

#include "ReleaseTool.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using testing_support::TemporaryFolder;
using namespace release_tool;

// Seconds since the epoch, with the milliseconds cut off by integer division, to compare with the
// whole-second expiry a feed payload carries.
juce::int64 now()
{
    return juce::Time::currentTimeMillis() / 1000;
}

// Runs publish with a secret key that exists only while this call lasts: keyFolder owns the file
// privateSecret gives and removes it on return. Extra arguments go after --out, so a case can add
// --beta, --prune or --expires-in.
Run publishTree (const juce::File& releases, const juce::File& tree, juce::StringArray extra = {})
{
    const TemporaryFolder keyFolder;
    juce::StringArray arguments { "publish", "--releases", releases.getFullPathName(), "--secret", privateSecret (keyFolder).getFullPathName(),
                                  "--out", tree.getFullPathName() };
    arguments.addArray (extra);
    return run (arguments);
}

// Every file below the folder but dot files, by its path relative to it.
std::set<std::string> filesBelow (const juce::File& folder)
{
    // Only files, recursively, without following links; ignoreHiddenFiles leaves out dot files
    // such as .retired, so the expected sets hold just packages, routes and feeds.
    std::set<std::string> files;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, true, "*", juce::File::FollowSymlinks::no))
        files.insert (file.getRelativePathFrom (folder).toStdString());
    return files;
}

// The expiry a feed file's payload names.
juce::int64 expiresOf (const juce::File& feed)
{
    // A feed file is JSON whose "payload" member is a string holding more JSON, so it is parsed
    // twice; at() throws if either member is absent, which ends the test with the exception.
    const auto document = nlohmann::json::parse (contentOf (feed));
    return nlohmann::json::parse (document.at ("payload").get<std::string>()).at ("expires").get<juce::int64>();
}

// The names moved into, or removed from, a tree's folders while the guard
// watches, in the order it happened: "moved free/mac.sha256".
class TreeChanges final
{
public:
    // The descriptor is non-blocking, so seen() stops reading once the queue is empty instead of
    // waiting. Each folder must already exist when the guard starts, and it is watched for names
    // renamed into it (IN_MOVED_TO) and names deleted from it (IN_DELETE). Its watch descriptor
    // maps to the prefix put before event names; the empty folder stands for the tree itself and
    // gets no prefix, so ".retired" shows up bare.
    TreeChanges (const juce::File& treeToWatch, const std::vector<std::string>& folders)
        : tree (treeToWatch), descriptor (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const auto& folder : folders)
        {
            const auto path = folder.empty() ? tree : tree.getChildFile (folder);
            watched[::inotify_add_watch (descriptor, path.getFullPathName().toRawUTF8(), IN_MOVED_TO | IN_DELETE)] = folder.empty() ? "" : folder + "/";
        }
    }

    ~TreeChanges() { ::close (descriptor); }

    std::vector<std::string> seen()
    {
        std::vector<std::string> changes;
        // The buffer is aligned for inotify_event because events are read straight out of it. The
        // outer loop drains the queue until read returns 0 or -1 (nothing more queued). Each
        // record is a fixed header followed by event->len bytes holding the NUL-padded name, so
        // the cursor advances by both.
        alignas (inotify_event) char buffer[65536];
        for (ssize_t count; (count = ::read (descriptor, buffer, sizeof (buffer))) > 0;)
            for (auto* at = buffer; at < buffer + count;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (at);
                // Only two event kinds are watched, so any event without IN_MOVED_TO is a
                // deletion.
                changes.push_back (std::string ((event->mask & IN_MOVED_TO) != 0 ? "moved " : "removed ") + watched[event->wd] + event->name);
                at += sizeof (inotify_event) + event->len;
            }
        return changes;
    }

private:
    juce::File tree;
    int descriptor;
    std::map<int, std::string> watched;
};

// The empty entry is the tree root, where .retired lives; only the folders these tests expect to
// change are listed.
const std::vector<std::string> treeFolders { "", "packages", "free", "premium/mac", "feeds/maravel-free", "feeds/maravel-premium" };

TEST (release_tool, publish_writes_each_package_once_its_routes_and_feeds_the_installer_verifies)
{
    TemporaryFolder work;
    const auto releases = work.child ("releases");
    const auto free140 = publish (releases, releaseOf ("Free", "1.4.0"));
    publish (releases, releaseOf ("Free", "1.3.9"));
    const auto freeBeta = publish (releases, releaseOf ("Free", "1.5.0-beta.1"));
    const auto premium200 = publish (releases, releaseOf ("Premium", "2.0.0"));
    const auto premium190 = publish (releases, releaseOf ("Premium", "1.9.0"));
    const auto tree = work.child ("tree");

    const auto published = publishTree (releases, tree);
    ASSERT_EQ (published.exitCode, 0) << published.output;
    EXPECT_TRUE (qv::matches (published.output, "Published .*: 3 packages \\(3 new\\), 2 feeds signed until .*, 0 retired\n")) << published.output;

    // The current Free package and every Premium one, each under its hash;
    // the older Free and the beta are no one's route.
    const auto sha = [] (const juce::File& package) { return qv::digest (package).toStdString(); };
    // Packages are named by their SHA-256 digest; Free has one route file for the platform, while
    // Premium has one per version under premium/mac.
    EXPECT_EQ (filesBelow (tree), (std::set<std::string> { "packages/" + sha (free140) + ".zip", "packages/" + sha (premium200) + ".zip",
                                                           "packages/" + sha (premium190) + ".zip", "free/mac.sha256", "premium/mac/2.0.0.sha256",
                                                           "premium/mac/1.9.0.sha256", "feeds/maravel-free/macos-universal.json",
                                                           "feeds/maravel-premium/macos-universal.json" }));
    for (const auto& package : { free140, premium200, premium190 })
        EXPECT_TRUE (contentOf (tree.getChildFile ("packages/" + sha (package) + ".zip")) == contentOf (package));
    // A route file holds just the package digest and a newline.
    EXPECT_EQ (contentOf (tree.getChildFile ("free/mac.sha256")), sha (free140) + "\n");
    EXPECT_EQ (contentOf (tree.getChildFile ("premium/mac/1.9.0.sha256")), sha (premium190) + "\n");

    // Each feed is the installer's, expiring in 90 minutes.
    const auto free = qv::verifyFeed (tree.getChildFile ("feeds/maravel-free/macos-universal.json").loadFileAsString(), "Free", "macos-universal",
                                      now(), true, qv::releasePublicKey());
    EXPECT_EQ (free.version, "1.4.0");
    EXPECT_EQ (free.sha256.toStdString(), sha (free140));
    const auto premium = qv::verifyFeed (tree.getChildFile ("feeds/maravel-premium/macos-universal.json").loadFileAsString(), "Premium",
                                         "macos-universal", now(), true, qv::releasePublicKey());
    EXPECT_EQ (premium.version, "2.0.0");
    // With no --expires-in the feeds expire 90 minutes from now; 60 seconds of slack covers the
    // time between signing and this check.
    EXPECT_NEAR ((double) expiresOf (tree.getChildFile ("feeds/maravel-free/macos-universal.json")), (double) (now() + 90 * 60), 60.0);

    // With --beta the beta is the current Free release; the published
    // packages stay as they were, the stable one retired.
    const auto withBeta = publishTree (releases, tree, { "--beta", "--expires-in", "120" });
    ASSERT_EQ (withBeta.exitCode, 0) << withBeta.output;
    EXPECT_EQ (contentOf (tree.getChildFile ("free/mac.sha256")), sha (freeBeta) + "\n");
    EXPECT_TRUE (tree.getChildFile ("packages/" + sha (free140) + ".zip").existsAsFile());
    // 1 new is the beta; 1.4.0 loses its route and counts as retired, yet its package file stays
    // in the tree.
    EXPECT_TRUE (qv::matches (withBeta.output, ".*: 3 packages \\(1 new\\), 2 feeds signed until .*, 1 retired\n")) << withBeta.output;
}

TEST (release_tool, publish_refuses_what_serve_would_not_start_with_and_writes_nothing)
{
    const juce::String name = "Ondrel-Maravel-Free-1.5.0-macOS-Universal-STABLE.zip";

    struct Case
    {
        const char* name;
        std::function<void (const juce::File& package)> place;
        juce::StringArray extra;
        std::string output;
    };

    // The other package sits in a separate folder so that the hard-link case gives one real
    // package a second name, raising its link count.
    const TemporaryFolder elsewhere;
    const auto other = publish (elsewhere.path(), releaseOf ("Free", "1.5.0"));
    const auto path = [&] (const juce::File& package) { return package.getFullPathName().toStdString(); };

    const Case cases[] = {
        { "bytes that are no package", [] (const juce::File& p) { testing_support::writeText (p, "not a package"); }, {},
          "will not publish " + name.toStdString() + ": Invalid archive entry count." },
        { "a link to the secret key", [] (const juce::File& p) { ASSERT_TRUE (developmentSecret.createSymbolicLink (p, false)); }, {},
          "will not publish " + name.toStdString() + ": {} is a symbolic link, not a file" },
        { "a second name of a package", [&] (const juce::File& p) { ASSERT_EQ (::link (path (other).c_str(), path (p).c_str()), 0); }, {},
          "will not publish " + name.toStdString() + ": {} has other names or is the secret key" },
        { "a FIFO", [] (const juce::File& p) { ASSERT_EQ (::mkfifo (p.getFullPathName().toRawUTF8(), 0644), 0); }, {},
          "will not publish " + name.toStdString() + ": {} is not a regular file" },
        { "feeds past 120 minutes", [] (const juce::File&) {}, { "--expires-in", "121" }, "--expires-in takes whole minutes, 1 to 120: 121" },
        { "feeds that expire at once", [] (const juce::File&) {}, { "--expires-in", "0" }, "--expires-in takes whole minutes, 1 to 120: 0" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder work;
        const auto releases = work.child ("releases");
        publish (releases, releaseOf ("Free", "1.4.0"));
        c.place (releases.getChildFile (name));

        const auto published = publishTree (releases, work.child ("tree"), c.extra);
        EXPECT_EQ (published.exitCode, 1);
        // "{}" in an expected message stands for the full path of the placed file, filled in here.
        EXPECT_EQ (published.output, "ondrel-release publish: " + juce::String (c.output).replace ("{}", releases.getChildFile (name).getFullPathName()).toStdString() + "\n");
        EXPECT_FALSE (work.child ("tree").exists());
    }
}

TEST (release_tool, publish_moves_packages_then_routes_then_feeds_into_place)
{
    TemporaryFolder work;
    const auto releases = work.child ("releases");
    const auto free140 = publish (releases, releaseOf ("Free", "1.4.0"));
    publish (releases, releaseOf ("Premium", "1.4.0"));
    const auto tree = work.child ("tree");
    ASSERT_EQ (publishTree (releases, tree).exitCode, 0);

    // New releases of both editions: a reader of the tree at any moment finds
    // every package a route names and every package a feed names, because
    // each goes into place before anything names it.
    const auto free141 = publish (releases, releaseOf ("Free", "1.4.1"));
    const auto premium150 = publish (releases, releaseOf ("Premium", "1.5.0"));
    TreeChanges changes (tree, treeFolders);
    const auto published = publishTree (releases, tree);
    ASSERT_EQ (published.exitCode, 0) << published.output;

    // Order matters: packages, then routes, then feeds, then .retired. Free 1.4.0 is retired
    // because 1.4.1 took its route; Premium 1.4.0 keeps its route, so nothing is retired for it.
    EXPECT_EQ (changes.seen(), (std::vector<std::string> { "moved packages/" + qv::digest (free141).toStdString() + ".zip",
                                                           "moved packages/" + qv::digest (premium150).toStdString() + ".zip",
                                                           "moved free/mac.sha256",
                                                           "moved premium/mac/1.5.0.sha256",
                                                           "moved feeds/maravel-free/macos-universal.json",
                                                           "moved feeds/maravel-premium/macos-universal.json",
                                                           "moved .retired" }));
    // A .retired line starts with a 64-character hex digest and one space, so the first 65
    // characters identify the retired package.
    EXPECT_EQ (contentOf (tree.getChildFile (".retired")).substr (0, 65), qv::digest (free140).toStdString() + " ");

    // A release taken away loses its feed first, then its route; its
    // package stays.
    const auto premium150Package = "packages/" + qv::digest (premium150) + ".zip";
    ASSERT_TRUE (releases.getChildFile (releaseOf ("Premium", "1.5.0").filename()).deleteFile());
    ASSERT_TRUE (releases.getChildFile (releaseOf ("Premium", "1.4.0").filename()).deleteFile());
    TreeChanges removals (tree, treeFolders);
    ASSERT_EQ (publishTree (releases, tree).exitCode, 0);
    EXPECT_EQ (removals.seen(), (std::vector<std::string> { "moved feeds/maravel-free/macos-universal.json",
                                                            "removed feeds/maravel-premium/macos-universal.json",
                                                            "removed premium/mac/1.4.0.sha256",
                                                            "removed premium/mac/1.5.0.sha256",
                                                            "moved .retired" }));
    EXPECT_TRUE (tree.getChildFile (premium150Package).existsAsFile());
}

TEST (release_tool, publish_again_with_nothing_new_only_re_signs_the_feeds)
{
    TemporaryFolder work;
    const auto releases = work.child ("releases");
    publish (releases, releaseOf ("Free", "1.4.0"));
    publish (releases, releaseOf ("Premium", "1.4.0"));
    const auto tree = work.child ("tree");
    ASSERT_EQ (publishTree (releases, tree).exitCode, 0);

    TreeChanges changes (tree, treeFolders);
    const auto again = publishTree (releases, tree, { "--expires-in", "30" });
    ASSERT_EQ (again.exitCode, 0) << again.output;
    // With no new package, only the two feeds are renamed into place; no package, route or
    // .retired write shows up among the changes.
    EXPECT_TRUE (qv::matches (again.output, ".*: 2 packages \\(0 new\\), 2 feeds signed until .*\n")) << again.output;
    EXPECT_EQ (changes.seen(), (std::vector<std::string> { "moved feeds/maravel-free/macos-universal.json",
                                                           "moved feeds/maravel-premium/macos-universal.json" }));
    EXPECT_NEAR ((double) expiresOf (tree.getChildFile ("feeds/maravel-free/macos-universal.json")), (double) (now() + 30 * 60), 60.0);

    // Never two publishes on one tree at once (the timer's and one by hand).
    const int writing = ::open (tree.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ (::flock (writing, LOCK_EX), 0);
    const auto second = publishTree (releases, tree);
    ::close (writing);
    EXPECT_EQ (second.exitCode, 1);
    EXPECT_EQ (second.output, "ondrel-release publish: another publish is writing " + tree.getFullPathName().toStdString() + "\n");
}

TEST (release_tool, publish_prunes_only_packages_retired_longer_than_any_feed_lives)
{
    struct Case
    {
        const char* name;
        juce::int64 retiredMinutesAgo;
        juce::StringArray extra;
        bool kept;
    };

    const Case cases[] = {
        { "retired 121 minutes ago, pruned", 121, { "--prune" }, false },
        { "retired 119 minutes ago, pruned", 119, { "--prune" }, true },
        { "retired 121 minutes ago, not pruned", 121, {}, true },
    };

    TemporaryFolder work;
    const auto releases = work.child ("releases");
    const auto free140 = publish (releases, releaseOf ("Free", "1.4.0"));
    const auto free141 = publish (work.child ("later"), releaseOf ("Free", "1.4.1"));
    const auto old = "packages/" + qv::digest (free140) + ".zip";
    const auto current = "packages/" + qv::digest (free141) + ".zip";

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto tree = work.child ("tree");
        // Each case starts from an empty tree. 1.4.1 waits in "later" so the first publish sees
        // only 1.4.0, and it is moved into releases afterwards.
        ASSERT_TRUE (tree.deleteRecursively());
        ASSERT_TRUE (free141.moveFileTo (work.child ("later").getChildFile (free141.getFileName())));
        ASSERT_EQ (publishTree (releases, tree).exitCode, 0);
        ASSERT_TRUE (work.child ("later").getChildFile (free141.getFileName()).moveFileTo (releases.getChildFile (free141.getFileName())));

        // 1.4.0 loses its route to 1.4.1, and is kept however soon --prune runs.
        const auto superseded = publishTree (releases, tree, { "--prune" });
        ASSERT_EQ (superseded.exitCode, 0) << superseded.output;
        // 1.4.0 was retired a moment ago, well within 120 minutes, so even --prune keeps it.
        EXPECT_TRUE (tree.getChildFile (old).existsAsFile());

        // As if it had been retired that long ago.
        testing_support::writeText (tree.getChildFile (".retired"),
                                    qv::digest (free140) + " " + juce::String (now() - c.retiredMinutesAgo * 60) + "\n");
        const auto later = publishTree (releases, tree, c.extra);
        ASSERT_EQ (later.exitCode, 0) << later.output;
        EXPECT_EQ (tree.getChildFile (old).existsAsFile(), c.kept);
        EXPECT_TRUE (tree.getChildFile (current).existsAsFile());
        // Pruning drops the package's line, leaving .retired empty; a kept package keeps its line.
        EXPECT_EQ (contentOf (tree.getChildFile (".retired")).empty(), ! c.kept);

        // 1.4.1 goes back to "later" so the next case starts the same way.
        ASSERT_TRUE (releases.getChildFile (free141.getFileName()).moveFileTo (free141));
    }
}

TEST (release_tool, publish_check_fails_naming_each_feed_about_to_expire)
{
    TemporaryFolder work;
    const auto releases = work.child ("releases");
    publish (releases, releaseOf ("Free", "1.4.0"));
    publish (releases, releaseOf ("Premium", "1.4.0", "windows-x64"));
    const auto tree = work.child ("tree");
    ASSERT_EQ (publishTree (releases, tree, { "--expires-in", "20" }).exitCode, 0);

    const auto tampered = work.child ("tampered");
    // A second tree with one feed's version text changed after signing, so its signature no longer
    // verifies; that publish's result is not needed.
    publishTree (releases, tampered);
    const auto feedText = contentOf (tampered.getChildFile ("feeds/maravel-free/macos-universal.json"));
    testing_support::writeText (tampered.getChildFile ("feeds/maravel-free/macos-universal.json"),
                                juce::String (feedText).replace ("1.4.0", "1.4.9"));

    struct Case
    {
        const char* name;
        juce::File tree;
        juce::String within;
        int exitCode;
        std::string output;
    };

    const Case cases[] = {
        { "fresh for 10 more minutes", tree, "10", 0, "All 2 feeds are valid for more than 10 minutes.\n" },
        { "within 30 minutes", tree, "30", 1,
          "feeds/maravel-free/macos-universal.json expires in 20 minutes\nfeeds/maravel-premium/windows-x64.json expires in 20 minutes\n" },
        { "a feed that does not verify", tampered, "10", 1, "feeds/maravel-free/macos-universal.json: Update signature verification failed.\n" },
        { "no feeds at all", releases, "10", 1, "ondrel-release publish: no feeds in " + releases.getFullPathName().toStdString() + "\n" },
        { "no minutes", tree, "soon", 1, "ondrel-release publish: --within takes whole minutes: soon\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // --check reads only the tree, so no secret key is passed.
        const auto checked = run ({ "publish", "--check", c.tree.getFullPathName(), "--within", c.within });
        EXPECT_EQ (checked.exitCode, c.exitCode);
        EXPECT_EQ (checked.output, c.output);
    }
}
} // namespace
