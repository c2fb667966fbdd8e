// publish --releases FOLDER --secret FILE --out TREE [--beta] [--expires-in MINUTES] [--prune]
// publish --check TREE --within MINUTES
//
// Writes the releases folder's catalogue (Catalogue.h) as a static tree that
// any web server can serve without the key:
//
//   TREE/packages/<sha256>.zip             the package bytes, immutable, never rewritten
//   TREE/feeds/<product>/<platform>.json   the signed feed, exactly as serve answers the
//                                          release check for that product and platform
//   TREE/free/<word>.sha256                one line: the SHA-256 (lower-case hex) of the
//                                          current Free package for the platform word
//   TREE/premium/<word>/<version>.sha256   one line: the SHA-256 of every Premium
//                                          version's package for the platform word
//
// Only these names are written, plus TREE/.retired (when each package that is
// no longer routed stopped being routed). Every file is written under a
// temporary name starting with "." and renamed, so a web server can refuse
// dot files. Packages go first, then the routing files, then the feeds, each
// folder made durable before the next step, so a reader at any moment sees
// the old tree or the new one and never a feed or route whose package is
// missing. Removal runs the other way: feeds and routes with no release left,
// then, with --prune, packages retired for longer than any feed lives.
//
// Every package in the folder is checked as serve checks them at its start,
// and one that fails stops the publish before anything is written. A package
// whose bytes the tree already holds was checked when it went in and is
// only hashed, so a run with nothing new re-signs the feeds and little more.
//
// --check reads every feed of a tree and exits 1, naming each, when one
// expires within the minutes given or does not verify; for monitoring.

#include "Arguments.h"
#include "Catalogue.h"
#include "Commands.h"
#include "Files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr int longestFeedMinutes = 120;
constexpr int defaultFeedMinutes = 90;

// A package that no longer has a route stays this long, so that downloads
// begun under any feed still valid can finish.
constexpr juce::int64 retainedSeconds = longestFeedMinutes * 60;

const juce::String editions[] = { "Free", "Premium" };
const juce::String platforms[] = { "macos-universal", "windows-x64" };

juce::int64 secondsNow()
{
    return juce::Time::currentTimeMillis() / 1000;
}

std::runtime_error failure (const juce::String& text)
{
    return std::runtime_error (text.toStdString());
}

int minutes (const Arguments& arguments, const juce::String& name, const juce::String& fallback, int largest)
{
    const auto text = arguments.get (name, fallback);
    if (! qv::matches (text, "[0-9]{1,4}") || text.getIntValue() > largest || (name == "--expires-in" && text.getIntValue() < 1))
        throw failure (name + " takes whole minutes" + (name == "--expires-in" ? ", 1 to " + juce::String (largest) : juce::String()) + ": " + text);
    return text.getIntValue();
}

void makeFolder (const juce::File& folder)
{
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0755) != 0 && errno != EEXIST)
        throw failure ("cannot create " + folder.getFullPathName() + ": " + systemError (errno));
    if (! folder.isDirectory() || folder.isSymbolicLink())
        throw failure (folder.getFullPathName() + " is not a folder");
}

// Makes the folder's names durable, so that what a later step renames never
// reaches the disk before what this one did.
void syncFolder (const juce::File& folder)
{
    const Descriptor descriptor (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() < 0 || ::fsync (descriptor.get()) != 0)
        throw failure ("cannot write " + folder.getFullPathName() + ": " + systemError (errno));
}

// Writes the bytes under a temporary dot name beside the target, durably,
// and renames them over it.
void replaceFile (const juce::File& target, const void* data, size_t size)
{
    const auto temporary = target.getSiblingFile ("." + target.getFileName() + "." + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    writeNewFile (temporary, data, size, 0644);
    if (::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        const auto error = errno;
        ::unlink (temporary.getFullPathName().toRawUTF8());
        throw failure ("cannot write " + target.getFullPathName() + ": " + systemError (error));
    }
}

void replaceText (const juce::File& target, const std::string& text)
{
    replaceFile (target, text.data(), text.size());
}

// Replaces the file only when its text changes, so that an unchanged route
// keeps its time and its validators.
bool updateText (const juce::File& target, const std::string& text)
{
    if (target.existsAsFile() && ! target.isSymbolicLink() && target.loadFileAsString().toStdString() == text)
        return false;
    replaceText (target, text);
    return true;
}

void removeFile (const juce::File& file)
{
    if (::unlink (file.getFullPathName().toRawUTF8()) != 0 && errno != ENOENT)
        throw failure ("cannot remove " + file.getFullPathName() + ": " + systemError (errno));
}

// The names in a folder, sorted (none when it does not exist).
std::vector<std::string> namesIn (const juce::File& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator (folder.getFullPathName().toStdString(), error))
        names.push_back (entry.path().filename().string());
    std::sort (names.begin(), names.end());
    return names;
}

bool isPackageName (const std::string& name)
{
    return qv::matches (name, "[0-9a-f]{64}\\.zip");
}

juce::File packageIn (const juce::File& tree, const juce::String& sha256)
{
    return tree.getChildFile ("packages/" + sha256 + ".zip");
}

// True when the tree holds a file of the package's size under its hash.
bool holds (const juce::File& target, const OpenFile& opened)
{
    struct stat status;
    if (::lstat (target.getFullPathName().toRawUTF8(), &status) != 0)
        return false;
    if (! S_ISREG (status.st_mode) || status.st_size != opened.status.st_size)
        throw failure (target.getFullPathName() + " is not the package its name says; remove it and publish again");
    return true;
}

// One publish: holds the tree's lock for its lifetime.
class Publication final
{
public:
    explicit Publication (const juce::File& treeToUse) : tree (treeToUse)
    {
        // The tree itself may be a link the maker made; what is inside it
        // is written by this tool alone and never followed through a link.
        if (::mkdir (tree.getFullPathName().toRawUTF8(), 0755) != 0 && errno != EEXIST)
            throw failure ("cannot create " + tree.getFullPathName() + ": " + systemError (errno));
        lock = Descriptor (::open (tree.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (lock.get() < 0)
            throw failure ("cannot open " + tree.getFullPathName() + ": " + systemError (errno));
        if (::flock (lock.get(), LOCK_EX | LOCK_NB) != 0)
            throw failure (errno == EWOULDBLOCK ? "another publish is writing " + tree.getFullPathName()
                                                : "cannot lock " + tree.getFullPathName() + ": " + systemError (errno));

        for (const auto* name : { "packages", "feeds", "free", "premium" })
            makeFolder (tree.getChildFile (name));

        removeTemporaries (tree);
    }

    // A package's bytes under its SHA-256, written once. False when the tree
    // held them already.
    bool addPackage (const Package& package, const OpenFile& opened, const juce::String& sha256)
    {
        const auto target = packageFile (sha256);
        if (holds (target, opened))
            return false;

        // The bytes written are the bytes hashed, even if the file changed
        // in between.
        const auto bytes = readWhole (opened, package.file);
        if (sha256Hex (bytes.getData(), bytes.getSize()) != sha256)
            throw failure (package.file.getFullPathName() + " changed while it was published");
        replaceFile (target, bytes.getData(), bytes.getSize());
        return true;
    }

    juce::File packageFile (const juce::String& sha256) const { return packageIn (tree, sha256); }
    juce::File feedFile (const juce::String& edition, const juce::String& platform) const
    {
        return tree.getChildFile ("feeds/" + productOf (edition) + "/" + platform + ".json");
    }

    const juce::File tree;

private:
    // What a publish that stopped half-way left behind: temporary dot names
    // only this tool writes, in the folders it writes.
    static void removeTemporaries (const juce::File& folder)
    {
        for (const auto& name : namesIn (folder))
        {
            const auto child = folder.getChildFile (name);
            if (name.size() > 1 && name[0] == '.' && name != ".retired" && child.existsAsFile())
                removeFile (child);
            else if (name[0] != '.' && child.isDirectory() && ! child.isSymbolicLink())
                removeTemporaries (child);
        }
    }

    Descriptor lock;
};

// TREE/.retired: "<sha256> <seconds>" per line, the time each package that
// has no route lost it.
std::map<std::string, juce::int64> readRetired (const juce::File& file)
{
    std::map<std::string, juce::int64> retired;
    std::ifstream text (file.getFullPathName().toStdString());
    std::string sha256;
    juce::int64 since = 0;
    while (text >> sha256 >> since)
        retired[sha256] = since;
    return retired;
}

std::string retiredText (const std::map<std::string, juce::int64>& retired)
{
    std::string text;
    for (const auto& [sha256, since] : retired)
        text += sha256 + " " + std::to_string (since) + "\n";
    return text;
}

struct Current
{
    Package package;
    juce::String sha256;
};

int publish (const Arguments& arguments)
{
    const auto releases = arguments.file ("--releases");
    if (! releases.isDirectory())
        throw failure ("no releases folder at " + releases.getFullPathName());
    const auto feedMinutes = minutes (arguments, "--expires-in", juce::String (defaultFeedMinutes), longestFeedMinutes);
    const auto beta = arguments.has ("--beta");

    protectSecrets();
    const auto secretFile = arguments.file ("--secret");
    const SecretKey key (secretFile);
    CheckedPackages checked (key, identityOf (secretFile), "publish");
    const auto out = arguments.file ("--out");

    // Every package passes, or nothing is written.
    std::vector<Package> all;
    std::map<juce::File, juce::String> hashes;
    std::map<juce::File, OpenFile> opened;
    for (const auto& package : packagesIn (releases))
    {
        auto file = checked.open (package);
        const auto sha256 = sha256Hex (file, package.file);
        if (! holds (packageIn (out, sha256), file))
            checked.check (package, file);
        all.push_back (package);
        hashes[package.file] = sha256;
        opened.emplace (package.file, std::move (file));
    }

    Publication tree (out);

    // The feeds name the current release of each edition and platform; the
    // routes name the current Free package of each platform and every
    // Premium version.
    std::map<std::pair<juce::String, juce::String>, Current> current;
    for (const auto& edition : editions)
        for (const auto& platform : platforms)
            if (const auto found = candidates (all, edition, platform, beta); ! found.empty())
                current[{ edition, platform }] = { found.front(), hashes[found.front().file] };

    std::map<juce::File, Current> routes;
    for (const auto& [where, release] : current)
        if (where.first == "Free")
            routes[tree.tree.getChildFile ("free/" + juce::String (wordForPlatform (where.second)) + ".sha256")] = release;
    for (const auto& package : all)
        if (package.release.edition == "Premium")
            routes[tree.tree.getChildFile ("premium/" + juce::String (wordForPlatform (package.release.platform)) + "/" + package.release.version + ".sha256")] =
                { package, hashes[package.file] };

    // 1. Packages.
    int added = 0;
    std::set<juce::String> kept;
    for (const auto& [route, release] : routes)
        if (kept.insert (release.sha256).second)
            added += tree.addPackage (release.package, opened.at (release.package.file), release.sha256) ? 1 : 0;
    syncFolder (tree.tree.getChildFile ("packages"));

    // 2. Routes.
    const juce::File routeFolders[] = { tree.tree.getChildFile ("free"), tree.tree.getChildFile ("premium/mac"), tree.tree.getChildFile ("premium/windows") };
    for (const auto& [route, release] : routes)
    {
        makeFolder (route.getParentDirectory());
        updateText (route, release.sha256.toStdString() + "\n");
    }
    for (const auto& folder : routeFolders)
        if (folder.isDirectory())
            syncFolder (folder);

    // 3. Feeds.
    const auto expires = secondsNow() + feedMinutes * 60;
    std::set<juce::File> feeds;
    for (const auto& [where, release] : current)
    {
        const auto feed = tree.feedFile (where.first, where.second);
        makeFolder (feed.getParentDirectory());
        replaceText (feed, feedFor (release.package.release, release.sha256, key, expires));
        feeds.insert (feed);
    }
    for (const auto& edition : editions)
        if (const auto folder = tree.feedFile (edition, platforms[0]).getParentDirectory(); folder.isDirectory())
            syncFolder (folder);

    // 4. What has no release left: its feed first, then its route.
    for (const auto& edition : editions)
        for (const auto& platform : platforms)
            if (const auto feed = tree.feedFile (edition, platform); feeds.count (feed) == 0)
                removeFile (feed);
    for (const auto& folder : routeFolders)
        for (const auto& name : namesIn (folder))
            if (name[0] != '.' && routes.count (folder.getChildFile (name)) == 0)
                removeFile (folder.getChildFile (name));

    // 5. Packages without a route are retired now, and with --prune removed
    // once retired longer than any feed lives.
    const auto retiredFile = tree.tree.getChildFile (".retired");
    auto retired = readRetired (retiredFile);
    const auto before = retired;
    int pruned = 0;
    for (const auto& name : namesIn (tree.tree.getChildFile ("packages")))
    {
        if (! isPackageName (name))
            continue;
        const auto sha256 = name.substr (0, 64);
        if (kept.count (sha256) != 0)
        {
            retired.erase (sha256);
            continue;
        }
        const auto since = retired.emplace (sha256, secondsNow()).first->second;
        if (arguments.has ("--prune") && secondsNow() - since >= retainedSeconds)
        {
            removeFile (tree.tree.getChildFile ("packages/" + name));
            retired.erase (sha256);
            ++pruned;
        }
    }
    for (auto entry = retired.begin(); entry != retired.end();)
        entry = tree.packageFile (entry->first).existsAsFile() ? std::next (entry) : retired.erase (entry);
    if (retired != before)
        replaceText (retiredFile, retiredText (retired));

    std::cout << "Published " << tree.tree.getFullPathName() << ": " << kept.size() << " packages (" << added << " new), " << feeds.size()
              << " feeds signed until " << juce::Time (expires * 1000).toISO8601 (true) << ", " << retired.size() << " retired"
              << (arguments.has ("--prune") ? ", " + std::to_string (pruned) + " pruned" : std::string()) << std::endl;

    if (! key.warning().empty())
        std::cerr << "ondrel-release publish: " << key.warning() << std::endl;
    return 0;
}

// The seconds since the epoch at which the feed expires, or throws why the
// feed is no good.
juce::int64 feedExpiry (const juce::File& file, const juce::String& edition, const juce::String& platform)
{
    const auto bytes = readRegularFile (file, 65536);
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
    qv::verifyFeed (text, edition, platform, secondsNow(), false, qv::releasePublicKey());

    const auto feed = nlohmann::json::parse (text.toStdString());
    return nlohmann::json::parse (feed.at ("payload").get<std::string>()).at ("expires").get<juce::int64>();
}

int check (const Arguments& arguments)
{
    const auto tree = arguments.file ("--check");
    if (! arguments.has ("--within"))
        throw failure ("missing --within");
    const auto within = minutes (arguments, "--within", {}, 9999);
    if (! tree.getChildFile ("feeds").isDirectory())
        throw failure ("no feeds in " + tree.getFullPathName());

    int good = 0, bad = 0;
    for (const auto& edition : editions)
        for (const auto& platform : platforms)
        {
            const auto name = "feeds/" + productOf (edition) + "/" + platform + ".json";
            const auto file = tree.getChildFile (name);
            if (! pathTaken (file))
                continue;

            try
            {
                const auto left = feedExpiry (file, edition, platform) - secondsNow();
                if (left > within * 60)
                {
                    ++good;
                    continue;
                }
                std::cout << name << (left > 0 ? " expires in " + juce::String ((left + 59) / 60) + " minutes" : juce::String (" has expired")) << std::endl;
            }
            catch (const std::exception& problem)
            {
                std::cout << name << ": " << problem.what() << std::endl;
            }
            ++bad;
        }

    if (good + bad == 0)
        throw failure ("no feeds in " + tree.getFullPathName());
    if (bad == 0)
        std::cout << "All " << good << " feeds are valid for more than " << within << " minutes." << std::endl;
    return bad == 0 ? 0 : 1;
}
} // namespace

int publishCommand (const juce::StringArray& args)
{
    try
    {
        if (args.contains ("--check"))
            return check (Arguments (args, { "--check", "--within" }));
        return publish (Arguments (args, { "--releases", "--secret", "--out", "--expires-in" }, { "--beta", "--prune" }));
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release publish: " << failure.what() << std::endl;
        return 1;
    }
}
