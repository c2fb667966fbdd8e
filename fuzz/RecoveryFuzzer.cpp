// Recovery on any journal text, in a state folder and plug-in folders that
// hold bundles, backups and staged copies of one transaction id, unrelated
// files, and links at known bundle, backup and receipt names that point
// outside. Whatever recovery does:
//   - it changes nothing but entries named like a known bundle, its backup or
//     its staged copy directly in a plug-in folder (or the legacy
//     subfolder), and the journal and receipts in the state folder;
//   - it follows no link and changes none;
//   - it refuses only with a listed message;
//   - success leaves no journal, and a refusal leaves the journal as it was.

#include "FuzzSupport.h"

#include <fstream>
#include <regex>

namespace
{
namespace fs = std::filesystem;

// The transaction id used by every staged and backup name in the arrangement and in every seed
// journal; its 32 lowercase hex digits fit the pattern in knownName.
const std::string id = "0123456789abcdef0123456789abcdef";

// The plug-in names recovery may act on; knownName compares a bundle name with each of these plus
// a format suffix, so "Unrelated.component" and "Read Me.txt" never count as known.
const char* const plugIns[] = { "Maravel Free Beta", "Maravel Premium Beta", "Tessaly Beta",
                                "Maravel Free",      "Maravel Premium",      "Tessaly" };

void file (const fs::path& path, const std::string& content)
{
    // Missing parent folders are created first, so any path can be written in one call; binary
    // mode keeps the bytes exactly as given.
    fs::create_directories (path.parent_path());
    std::ofstream (path, std::ios::binary) << content;
}

void bundle (const fs::path& path)
{
    // A bundle is a folder with Contents/Info.plist whose text names the bundle, so two bundles
    // differ in content and swapping them shows up in a snapshot.
    file (path / "Contents" / "Info.plist", "<plist>" + path.filename().string() + "</plist>");
}

void link (const fs::path& path, const fs::path& target)
{
    fs::create_directories (path.parent_path());
    // The target is stored as given, absolute or relative, and snapshot records it, so any change
    // to where a link points is seen.
    fs::create_symlink (target, path);
}

// The arrangement every run starts from.
void arrange (const fs::path& root)
{
    const auto au = root / "Plug-Ins" / "Components";
    const auto vst3 = root / "Plug-Ins" / "VST3";
    const auto outside = root / "outside";

    // The outside folder holds what the links point to; mayChange is false for everything in it,
    // so a write through any link fails a check.
    bundle (outside / "Tessaly.component");
    bundle (outside / "backup");
    file (outside / "receipt.json", "outside receipt");
    file (outside / "journal.json", "{}");

    bundle (au / "Maravel Free.component");
    bundle (au / (".qv-old-" + id + "-Maravel Free.component"));
    bundle (au / (".qv-new-" + id + "-Tessaly.component"));
    link (au / "Tessaly.component", outside / "Tessaly.component");
    // A relative target that resolves from Components to the outside folder itself rather than to
    // a bundle.
    link (au / "Maravel Premium.component", "../../outside");
    file (au / "Unrelated.component" / "Contents" / "Info.plist", "someone else's");

    bundle (vst3 / "Maravel Free.vst3");
    bundle (vst3 / (".qv-old-" + id + "-Maravel Free.vst3"));
    bundle (vst3 / (".qv-new-" + id + "-Tessaly.vst3"));
    // A plain file at a bundle name, next to a backup name that is a link.
    file (vst3 / "Maravel Premium.vst3", "a file where a bundle goes");
    link (vst3 / (".qv-old-" + id + "-Maravel Premium.vst3"), outside / "backup");
    link (vst3 / "Tessaly Beta.vst3", outside / "Tessaly.component");
    file (vst3 / "Read Me.txt", "unrelated");

    // The legacy subfolder, reached only through the VST3 destination.
    bundle (vst3 / "Ondrel" / "Maravel Free.vst3");
    bundle (vst3 / "Ondrel" / (".qv-old-" + id + "-Tessaly.vst3"));
    link (vst3 / "Ondrel" / "Tessaly Beta.vst3", outside / "Tessaly.component");

    file (root / "state" / "free-release.json", "previous free receipt");
    // A receipt name that is a link, so restoring or writing that receipt must not follow it;
    // settings.txt beside it must never change.
    link (root / "state" / "premium-release.json", outside / "receipt.json");
    file (root / "state" / "settings.txt", "not ours");
}

bool knownName (const std::string& name, const std::string& suffix)
{
    // The hidden prefix is stripped for any 32-digit id, not only this one. Example:
    // ".qv-old-0123456789abcdef0123456789abcdef-Maravel Free.vst3" yields "Maravel Free.vst3",
    // which equals "Maravel Free" + ".vst3"; "Tessaly.vst3" tested with ".component" matches
    // nothing.
    static const std::regex hidden ("\\.qv-(old|new)-[a-f0-9]{32}-(.*)");
    std::smatch parts;
    const auto bundleName = std::regex_match (name, parts, hidden) ? parts[2].str() : name;

    for (const auto* plugIn : plugIns)
        if (bundleName == plugIn + suffix)
            return true;

    return false;
}

// Whether recovery may change what is at this path (relative to the root).
bool mayChange (const std::string& path)
{
    const auto under = [&] (const std::string& folder, const std::string& suffix)
    {
        // The path must start with the folder, and the first component after it must be a known
        // name; that component ends at the next slash, so everything inside a known bundle counts.
        // Example: "Plug-Ins/VST3/Maravel Free.vst3/Contents/Info.plist" gives "Maravel
        // Free.vst3", known.
        if (path.compare (0, folder.size(), folder) != 0)
            return false;

        const auto rest = path.substr (folder.size());
        return knownName (rest.substr (0, rest.find ('/')), suffix);
    };

    // Only these three state files may change. The Ondrel folder itself fails all three under
    // checks, since its own name is not known.
    return path == "state/transaction.json" || path == "state/free-release.json" || path == "state/premium-release.json"
           || under ("Plug-Ins/Components/", ".component") || under ("Plug-Ins/VST3/", ".vst3")
           || under ("Plug-Ins/VST3/Ondrel/", ".vst3");
}

bool listedMessage (const std::string& message)
{
    // Exact texts first; the prefixes cover messages that go on with a path, a system error or a
    // second line.
    return fuzzing::listed (message,
                            { "Recovery journal too large.",
                              "Invalid service metadata.",
                              "Installer journal needs manual recovery.",
                              "Invalid recovery journal.",
                              "Unsafe recovery destination.",
                              "Unsafe legacy recovery destination.",
                              "Cannot remove completed update backup.",
                              "Cannot remove interrupted replacement.",
                              "Cannot roll back interrupted new install.",
                              "Cannot clean staged update.",
                              "Unsafe recovery receipt.",
                              "Cannot restore installer receipt.",
                              "Cannot clear recovery journal." },
                            { "A destination contains a symbolic link: ", "Update destination is occupied: ", "Could not move ",
                              "Cannot write installer state.\n" });
}

std::string entry (const std::string& format, const std::string& bundleName, const std::string& extra)
{
    // The extra text goes in as given before the closing brace, so it must begin with a comma; the
    // bundle name is inserted without escaping.
    return "{\"format\": \"" + format + "\", \"bundle\": \"" + bundleName + "\"" + extra + "}";
}

void writeSeeds (const fs::path& folder)
{
    const auto journal = [&] (const std::string& name, bool committed, const std::string& edition,
                              const std::string& previous, const std::vector<std::string>& entries)
    {
        std::string list;
        for (const auto& e : entries)
            list += (list.empty() ? "" : ",\r\n    ") + e;

        fuzzing::writeSeed (folder, name,
                            "{\r\n  \"id\": \"" + id + "\",\r\n  \"committed\": " + (committed ? "true" : "false")
                                + ",\r\n  \"edition\": \"" + edition + "\",\r\n  \"previousReceipt\": \"" + previous
                                + "\",\r\n  \"entries\": [\r\n    " + list + "\r\n  ]\r\n}\r\n");
    };

    const auto existed = std::string (", \"existed\": true");
    const auto added = std::string (", \"existed\": false");
    const std::vector<std::string> update { entry ("AU", "Maravel Free.component", existed),
                                            entry ("AU", "Tessaly.component", added),
                                            entry ("VST3", "Maravel Free.vst3", existed),
                                            entry ("VST3", "Tessaly.vst3", added) };

    // The previous receipt is JSON text escaped inside a JSON string, ending in an escaped CRLF,
    // for a rollback that restores a receipt.
    journal ("journal-rollback", false, "Free", "{\\\"payload\\\": \\\"previous\\\"}\\r\\n", update);
    // The same entries, but committed, so the run goes down the completion path instead of
    // rollback.
    journal ("journal-commit", true, "Free", "", update);
    // One entry in the legacy subfolder marked for retirement, beside a normal one.
    journal ("journal-legacy", false, "Free", "",
             { entry ("VST3", "Tessaly.vst3", ", \"legacySubfolder\": true, \"existed\": true, \"retire\": true"),
               entry ("VST3", "Maravel Free.vst3", ", \"legacySubfolder\": false, \"existed\": true") });
    // Entries whose destinations are links or a plain file in the arrangement.
    journal ("journal-links", false, "Premium", "",
             { entry ("AU", "Maravel Premium.component", added), entry ("VST3", "Maravel Premium.vst3", existed),
               entry ("VST3", "Tessaly Beta.vst3", added) });
    // No entries at all; only the receipt, which is a link, is left to touch.
    journal ("journal-receipt-link", false, "Premium", "", {});
    // A lowercase edition and an AU entry named with .vst3, so the checks on these fields are
    // reached.
    journal ("journal-refused", false, "free", "", { entry ("AU", "Maravel Free.vst3", existed) });
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    return fuzzing::writeSeedsWhenAsked (argc, argv, writeSeeds);
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The arrangement is made once, and made again only after a run changed
    // more than the journal: most journals are refused before anything moves.
    static const fuzzing::Sandbox sandbox;
    // Holds the arrangement's snapshot without the journal; empty only before the first run. It is
    // never retaken, since arrange always builds the same tree.
    static fuzzing::Tree arranged;
    const auto& root = sandbox.path();
    const auto journal = root / "state" / "transaction.json";

    if (arranged.empty())
    {
        arrange (root);
        arranged = fuzzing::snapshot (root);
    }

    // Overwrites whatever journal a refused run left behind.
    file (journal, fuzzing::text (data, size));
    auto before = arranged;
    // The expected starting state: the arrangement plus this journal as a plain, non-executable
    // file.
    before["state/transaction.json"] = { 'f', fuzzing::text (data, size), false };

    // Only AU and VST3 destinations; the Ondrel subfolder lies inside the VST3 one.
    const qv::Destinations destinations { { "AU", juce::File ((root / "Plug-Ins" / "Components").string()) },
                                          { "VST3", juce::File ((root / "Plug-Ins" / "VST3").string()) } };

    // An empty optional means recovery returned; an exception other than qv::Failure aborts inside
    // refusal.
    const auto refused = fuzzing::refusal ([&] { qv::recoverUnlocked (juce::File ((root / "state").string()), destinations); });
    auto after = fuzzing::snapshot (root);

    if (refused)
    {
        fuzzing::check (listedMessage (*refused), "recovery refuses only with a listed message", *refused);
        // After a refusal the journal must still be a plain file holding exactly the input bytes.
        fuzzing::check (after.count ("state/transaction.json") != 0
                            && after.at ("state/transaction.json") == before.at ("state/transaction.json"),
                        "a refusal leaves the journal as it was", *refused);
    }
    else
    {
        fuzzing::check (after.count ("state/transaction.json") == 0, "success leaves no journal");
    }

    for (const auto& [path, node] : before)
    {
        const auto now = after.find (path);
        // A path missing after the run counts as changed.
        const bool same = now != after.end() && now->second == node;

        // A link must be identical afterwards wherever it sits, even at a name recovery may
        // otherwise change.
        if (node.kind == 'l')
            fuzzing::check (same, "no link is changed or removed", path);
        if (! same)
            fuzzing::check (mayChange (path), "nothing changes outside the known names and the state files", path);
    }

    // New entries, such as a restored backup or a written receipt, must also lie at changeable
    // paths.
    for (const auto& [path, node] : after)
        if (before.count (path) == 0)
            fuzzing::check (mayChange (path), "nothing appears outside the known names and the state files", path);

    // The journal is dropped first, so a run that left only the journal keeps the arrangement and
    // skips the rebuild.
    after.erase ("state/transaction.json");
    if (after != arranged)
    {
        // remove_all deletes links without following them, so the outside folder's targets go only
        // as entries of root itself.
        fs::remove_all (root);
        arrange (root);
    }

    return 0;
}
