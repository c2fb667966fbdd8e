#include "PowerCuts.h"

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace power_cuts
{
namespace
{
namespace fs = std::filesystem;

// The unit in which a drive writes a file's data.
constexpr size_t pageSize = 4096;

// A file's data and mode, or a folder's mode.
struct Data
{
    unsigned mode = 0;
    std::string content;
};

// Paths to the identities of the items there; an identity follows its item
// through renames. The root is identity 0.
using Names = std::map<std::string, int>;

// A change to names: create, mkdir, rename (path to to) or remove. It has
// reached the disk once every folder it changed has been synced after it.
// A change belongs to the folders it changed and the item it changed, not to
// their paths: a removal in a folder whose own rename did not reach the disk
// still removes from that folder, wherever it is.
struct NameChange
{
    std::string kind, path, to;
    int id = 0; // the item created, renamed or removed
    std::set<int> unsyncedFolders;
    int folder = 0, toFolder = 0; // the folders holding path and to
};

std::string nameOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

std::string parentOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? std::string() : path.substr (0, slash);
}

bool within (const std::string& path, const std::string& folder)
{
    return path == folder || (path.size() > folder.size() && path.compare (0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

std::vector<std::string> split (const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream (text);

    while (std::getline (stream, part, separator))
        parts.push_back (part);

    if (! text.empty() && text.back() == separator)
        parts.emplace_back();

    return parts;
}

std::string fromHex (const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back ((char) std::stoi (hex.substr (i, 2), nullptr, 16));
    return bytes;
}

class Model
{
public:
    // Applies a change where it can happen: false, with nothing changed, when
    // its folder or its item is not there (it depended on a change that did
    // not reach the disk) or its destination is taken.
    bool apply (Names& names, const NameChange& change) const
    {
        // Where a folder is: mostly still where the recorded path has it.
        const auto pathOf = [&] (int folder, const std::string& recorded) -> std::optional<std::string>
        {
            if (folder == 0)
                return std::string();

            if (const auto usual = names.find (parentOf (recorded)); usual != names.end() && usual->second == folder)
                return usual->first;

            for (const auto& [path, id] : names)
                if (id == folder)
                    return path;

            return {};
        };

        const auto join = [] (const std::string& folder, const std::string& path)
        {
            return folder.empty() ? nameOf (path) : folder + "/" + nameOf (path);
        };

        const auto folder = pathOf (change.folder, change.path);
        if (! folder)
            return false;

        const auto path = join (*folder, change.path);

        if (change.kind == "create" || change.kind == "mkdir")
        {
            if (names.count (path) > 0)
                return false;

            names[path] = change.id;
            return true;
        }

        if (names.count (path) == 0 || names.at (path) != change.id)
            return false;

        if (change.kind == "remove")
        {
            // A folder gone from its parent takes whatever was left in it.
            eraseTree (names, path);
            return true;
        }

        const auto toFolder = pathOf (change.toFolder, change.to);
        if (! toFolder)
            return false;

        const auto to = join (*toFolder, change.to);

        if (within (to, path))
            return false;

        if (const auto existing = names.find (to); existing != names.end())
        {
            // rename replaces a file with a file, or a folder with an empty folder.
            const auto replacingFolder = folders.count (names.at (path)) > 0;
            if (replacingFolder != (folders.count (existing->second) > 0) || (replacingFolder && hasChildren (names, to)))
                return false;

            names.erase (existing);
        }

        Names moved;
        for (auto item = names.begin(); item != names.end();)
        {
            if (within (item->first, path))
            {
                moved[to + item->first.substr (path.size())] = item->second;
                item = names.erase (item);
            }
            else
            {
                ++item;
            }
        }

        names.insert (moved.begin(), moved.end());
        return true;
    }

    static void eraseTree (Names& names, const std::string& path)
    {
        for (auto item = names.begin(); item != names.end();)
            item = within (item->first, path) ? names.erase (item) : std::next (item);
    }

    static bool hasChildren (const Names& names, const std::string& folder)
    {
        for (const auto& item : names)
            if (item.first != folder && within (item.first, folder))
                return true;

        return false;
    }

    std::set<int> folders;

    // Each file's data as written and as on disk (as created until synced),
    // and a number for each version of it: the same numbers, the same data.
    std::map<int, Data> current, synced;
    std::map<int, long> currentVersion, syncedVersion;
    long versions = 0;
};

void readTree (const fs::path& base, const fs::path& path, Picture& picture)
{
    struct stat status;
    if (::lstat (path.c_str(), &status) != 0)
        return;

    Item item;
    item.folder = S_ISDIR (status.st_mode);
    item.mode = status.st_mode & 07777;

    if (! item.folder)
    {
        std::ifstream stream (path, std::ios::binary);
        item.content.assign (std::istreambuf_iterator<char> (stream), {});
    }

    picture[fs::relative (path, base).string()] = item;

    if (item.folder)
        for (const auto& child : fs::directory_iterator (path))
            readTree (base, child.path(), picture);
}
} // namespace

Picture read (const juce::File& root, const juce::StringArray& folders)
{
    Picture picture;
    const fs::path base (root.getFullPathName().toStdString());

    for (const auto& folder : folders)
        readTree (base, base / folder.toStdString(), picture);

    return picture;
}

void write (const Picture& picture, const juce::File& root)
{
    const fs::path base (root.getFullPathName().toStdString());

    // Parents sort before their children.
    for (const auto& [path, item] : picture)
    {
        if (item.folder)
            fs::create_directory (base / path);
        else
            std::ofstream (base / path, std::ios::binary) << item.content;
    }

    for (auto item = picture.rbegin(); item != picture.rend(); ++item)
        fs::permissions (base / item->first, (fs::perms) item->second.mode);
}

// A recorded operation the model cannot replay: the record no longer shows
// what reached the disk, so no state may pass for safe.
[[noreturn]] static void unmodelled (const std::string& line, const std::string& reason)
{
    throw std::runtime_error ("the power-cut model cannot replay \"" + line.substr (0, 300) + "\": " + reason);
}

// Replays the record, offering each distinct state once to visit, with
// whether its key is among returnedKeys. Every key offered after the last
// operation, repeats included, goes into lastKeys: the states a power cut
// can leave once the run has returned.
static int replay (const Picture& before,
            const juce::String& record,
            const juce::File& root,
            const juce::StringArray& modelledFolders,
            const Visit& visit,
            const juce::StringArray& unsyncedFolders,
            const std::set<std::string>& returnedKeys,
            std::set<std::string>& lastKeys)
{
    const auto rootPath = fs::canonical (root.getFullPathName().toStdString()).string();

    // A recorded path relative to the root when it lies in a modelled
    // folder; nothing when it lies outside the root. A path in the root but
    // outside the modelled folders, or not absolute, is not understood.
    const auto modelled = [&] (const std::string& absolute, const std::string& line) -> std::optional<std::string>
    {
        if (absolute.empty() || absolute[0] != '/')
            unmodelled (line, "a path that is not absolute");

        if (absolute == rootPath)
            return std::string();

        if (! within (absolute, rootPath))
            return {};

        const auto relative = absolute.substr (rootPath.size() + 1);
        for (const auto& folder : modelledFolders)
            if (within (relative, folder.toStdString()))
                return relative;

        unmodelled (line, "a path outside the modelled folders");
    };

    Model model;
    Names initial;
    int nextId = 1;

    for (const auto& [path, item] : before)
    {
        initial[path] = nextId;
        if (item.folder)
            model.folders.insert (nextId);
        model.current[nextId] = model.synced[nextId] = { item.mode, item.content };
        model.currentVersion[nextId] = model.syncedVersion[nextId] = 0;
        for (const auto& folder : unsyncedFolders)
            if (! item.folder && within (path, folder.toStdString()))
            {
                model.synced[nextId].content.clear();
                model.syncedVersion[nextId] = -1;
            }
        ++nextId;
    }

    auto names = initial; // with every change made
    std::vector<NameChange> changes;
    std::set<std::string> explored;

    const auto idOf = [&] (const std::string& path) { return path.empty() ? 0 : names.at (path); };

    // What of a file's unsynced data a state shows.
    enum class Arrival { lost, arrived, firstPage, laterPages, zeros };

    const auto onDisk = [&] (int id, Arrival arrival) -> Data
    {
        const auto& old = model.synced.at (id);
        const auto& now = model.current.at (id);

        if (arrival == Arrival::lost || model.folders.count (id) > 0)
            return arrival == Arrival::lost ? old : now;

        Data data { now.mode, {} };

        if (arrival == Arrival::arrived)
            data.content = now.content;
        else if (arrival == Arrival::zeros)
            data.content.assign (now.content.size(), '\0');
        else if (arrival == Arrival::firstPage)
        {
            // A write persisted as its first page only: the rest is the old
            // data, or nothing where the file was shorter.
            data.content = old.content.size() > pageSize ? old.content : now.content.substr (0, pageSize);
            data.content.replace (0, std::min (pageSize, now.content.size()), now.content.substr (0, pageSize));
        }
        else
        {
            // The file at its new size with the new pages but the first,
            // which is old (zeros where there was none).
            data.content = now.content;
            auto first = old.content.substr (0, std::min (pageSize, now.content.size()));
            first.resize (std::min (pageSize, now.content.size()), '\0');
            data.content.replace (0, first.size(), first);
        }

        return data;
    };

    // A state: the names on disk, and what each file's data shows.
    struct State
    {
        Names names;
        std::function<Arrival (int)> arrivalOf;
    };

    const auto state = [&] (const std::function<bool (size_t)>& appliedUnsynced, const std::function<Arrival (int)>& arrivalOf)
    {
        State crashed { initial, arrivalOf };
        for (size_t i = 0; i < changes.size(); ++i)
            if (changes[i].unsyncedFolders.empty() || appliedUnsynced (i))
                model.apply (crashed.names, changes[i]);

        return crashed;
    };

    // Tells states apart by the versions of data they show, without
    // building their content.
    const auto keyOf = [&] (const State& crashed)
    {
        std::string key;
        for (const auto& [path, id] : crashed.names)
        {
            auto arrival = crashed.arrivalOf (id);

            // A folder's mode arrives or not; it has no pages to tear.
            if (model.folders.count (id) > 0 && arrival != Arrival::lost)
                arrival = Arrival::arrived;
            const auto& now = model.current.at (id);

            // A first page of a file that fits one page is the whole file.
            if (arrival == Arrival::firstPage && now.content.size() <= pageSize && model.synced.at (id).content.size() <= pageSize)
                arrival = Arrival::arrived;

            key += path + '\0' + std::to_string (id) + ':';
            if (arrival == Arrival::lost || model.syncedVersion.at (id) == model.currentVersion.at (id))
                key += std::to_string (model.syncedVersion.at (id));
            else if (arrival == Arrival::arrived)
                key += std::to_string (model.currentVersion.at (id));
            else
                key += std::to_string ((int) arrival) + "/" + std::to_string (model.syncedVersion.at (id)) + "/" + std::to_string (model.currentVersion.at (id));
            key += '\n';
        }

        return key;
    };

    const auto pictureOf = [&] (const State& crashed)
    {
        Picture picture;
        for (const auto& [path, id] : crashed.names)
        {
            const auto folder = model.folders.count (id) > 0;
            const auto data = onDisk (id, crashed.arrivalOf (id));
            picture[path] = { folder, data.mode, folder ? std::string() : data.content };
        }

        return picture;
    };

    const auto changed = [&] (int id)
    {
        model.currentVersion[id] = ++model.versions;
    };

    const auto lines = split (record.toStdString(), '\n');
    size_t lastOperation = 0;
    for (size_t k = 0; k < lines.size(); ++k)
        if (! lines[k].empty())
            lastOperation = k;

    for (size_t k = 0; k < lines.size(); ++k)
    {
        if (lines[k].empty())
            continue;

        const auto& line = lines[k];
        const auto fields = split (line, '\t');
        const auto& kind = fields[0];
        const auto field = [&] (size_t index) -> const std::string&
        {
            if (index >= fields.size())
                unmodelled (line, "a line cut short");
            return fields[index];
        };

        // Where an item is not where the replay has it, the replay and the
        // disk went apart.
        const auto known = [&] (const std::string& path)
        {
            if (! path.empty() && names.count (path) == 0)
                unmodelled (line, "no item at " + path);
        };

        if (kind == "syncfs")
        {
            // The sandbox is on one file system.
            for (auto& change : changes)
                change.unsyncedFolders.clear();
            model.synced = model.current;
            model.syncedVersion = model.currentVersion;
        }
        else if (kind == "create" || kind == "mkdir" || kind == "rename" || kind == "remove" || kind == "write" || kind == "truncate"
                 || kind == "mode" || kind == "sync")
        {
            const auto path = modelled (field (1), line);
            const auto to = kind == "rename" ? modelled (field (2), line) : std::optional<std::string>();

            if (kind == "rename" && path.has_value() != to.has_value())
                unmodelled (line, "a move into or out of the modelled folders");

            if (! path)
                continue;

            if (kind == "create" || kind == "mkdir")
            {
                known (parentOf (*path));
                if (names.count (*path) > 0)
                    unmodelled (line, "an item already at " + *path);

                const auto id = nextId++;
                if (kind == "mkdir")
                    model.folders.insert (id);
                model.current[id] = model.synced[id] = { (unsigned) std::stoul (field (2), nullptr, 8), {} };
                model.currentVersion[id] = model.syncedVersion[id] = ++model.versions;
                changes.push_back ({ kind, *path, {}, id, { idOf (parentOf (*path)) }, idOf (parentOf (*path)) });
            }
            else if (kind == "rename")
            {
                known (*path);
                known (parentOf (*to));
                changes.push_back ({ kind, *path, *to, idOf (*path), { idOf (parentOf (*path)), idOf (parentOf (*to)) }, idOf (parentOf (*path)), idOf (parentOf (*to)) });
            }
            else if (kind == "remove")
            {
                known (*path);
                if (path->empty())
                    unmodelled (line, "the root removed");
                changes.push_back ({ kind, *path, {}, idOf (*path), { idOf (parentOf (*path)) }, idOf (parentOf (*path)) });
            }
            else if (path->empty())
            {
                if (kind != "sync")
                    unmodelled (line, "a change to the root's own data");

                for (auto& change : changes)
                    change.unsyncedFolders.erase (0);
            }
            else
            {
                known (*path);
                const auto id = idOf (*path);
                auto& data = model.current[id];

                if (kind == "write")
                {
                    const auto offset = std::stoull (field (2));
                    const auto bytes = fromHex (field (3));
                    if (data.content.size() < offset + bytes.size())
                        data.content.resize (offset + bytes.size());
                    data.content.replace (offset, bytes.size(), bytes);
                    changed (id);
                }
                else if (kind == "truncate")
                {
                    data.content.resize (std::stoull (field (2)));
                    changed (id);
                }
                else if (kind == "mode")
                {
                    data.mode = (unsigned) std::stoul (field (2), nullptr, 8);
                    changed (id);
                }
                else
                {
                    model.synced[id] = data;
                    model.syncedVersion[id] = model.currentVersion[id];
                    for (auto& change : changes)
                        change.unsyncedFolders.erase (id);
                }
            }

            if (kind == "create" || kind == "mkdir" || kind == "rename" || kind == "remove")
                if (! model.apply (names, changes.back()))
                    unmodelled (line, "a change that did not take");
        }
        else
        {
            // An operation the recorder saw but cannot describe (a link, a
            // shared writable mapping, a stream written through stdio).
            if (modelled (field (1), line))
                unmodelled (line, "an operation the model does not know");
            continue;
        }

        std::vector<size_t> unsynced;
        for (size_t i = 0; i < changes.size(); ++i)
            if (! changes[i].unsyncedFolders.empty())
                unsynced.push_back (i);

        // Files whose data on disk may differ from what the run wrote.
        std::vector<int> unsyncedFiles;
        for (const auto& [id, version] : model.currentVersion)
            if (model.folders.count (id) == 0 && version != model.syncedVersion.at (id))
                unsyncedFiles.push_back (id);

        const auto offer = [&] (const State& crashed, const std::string& variant)
        {
            auto key = keyOf (crashed);
            if (k == lastOperation)
                lastKeys.insert (key);

            const auto returned = returnedKeys.count (key) > 0;
            if (explored.insert (std::move (key)).second)
                visit ([&] { return pictureOf (crashed); },
                       "after operation " + std::to_string (k + 1) + " (" + line.substr (0, 200) + "): " + variant + (returned ? "; also after the run returned" : ""),
                       returned);
        };

        const auto allLost = [] (int) { return Arrival::lost; };
        const auto allArrived = [] (int) { return Arrival::arrived; };

        // The unsynced name changes reach the disk in the order made, up to
        // any point, with all unsynced data lost or all of it arrived.
        for (size_t count = 0; count <= unsynced.size(); ++count)
        {
            const auto made = [&] (size_t i) { return count == unsynced.size() || i < unsynced[count]; };
            const auto names = std::to_string (count) + " of " + std::to_string (unsynced.size()) + " unsynced name changes made";
            offer (state (made, allLost), names + ", unsynced data lost");
            offer (state (made, allArrived), names + ", unsynced data arrived");
        }

        // Out of order: any one unsynced change alone is missing.
        for (const auto missing : unsynced)
        {
            const auto made = [&] (size_t i) { return i != missing; };
            const auto names = "all unsynced name changes made but " + changes[missing].kind + " " + changes[missing].path;
            offer (state (made, allLost), names + ", unsynced data lost");
            offer (state (made, allArrived), names + ", unsynced data arrived");
        }

        // Each file's unsynced data arrives on its own, whole or torn, with
        // none or all of the unsynced name changes made.
        static const std::pair<Arrival, const char*> arrivals[] = { { Arrival::arrived, "arrived alone" },
                                                                     { Arrival::firstPage, "torn: its first page only" },
                                                                     { Arrival::laterPages, "torn: all pages but the first" },
                                                                     { Arrival::zeros, "torn: zeros at its new size" } };

        for (const auto allMade : { true, false })
        {
            const auto made = [allMade] (size_t) { return allMade; };

            for (const auto file : unsyncedFiles)
                for (const auto& [arrival, description] : arrivals)
                    offer (state (made, [file, arrival = arrival] (int id) { return id == file ? arrival : Arrival::lost; }),
                           std::string (allMade ? "all" : "no") + " unsynced name changes made, unsynced data lost but file #" + std::to_string (file)
                               + "'s, " + description);
        }
    }

    return (int) explored.size();
}

int crashStates (const Picture& before,
                 const juce::String& record,
                 const juce::File& root,
                 const juce::StringArray& folders,
                 const Visit& visit,
                 const juce::StringArray& unsyncedFolders)
{
    // A first replay finds the states left after the run returned, so that
    // the second labels each of them so, wherever it first occurs.
    std::set<std::string> returned, unused;
    replay (before, record, root, folders, [] (const std::function<Picture()>&, const std::string&, bool) {}, unsyncedFolders, {}, returned);
    return replay (before, record, root, folders, visit, unsyncedFolders, returned, unused);
}

Sample sampledCrashStates (const Picture& before,
                           const juce::String& record,
                           const juce::File& root,
                           const juce::StringArray& folders,
                           int budget,
                           const std::function<void (const Picture&, const std::string&, bool)>& visit,
                           const juce::StringArray& unsyncedFolders)
{
    Sample sample;
    std::set<std::string> returned, unused;
    sample.states = replay (before, record, root, folders, [] (const std::function<Picture()>&, const std::string&, bool) {}, unsyncedFolders, {}, returned);

    std::vector<int> order ((size_t) sample.states);
    std::iota (order.begin(), order.end(), 0);
    std::mt19937 random (20261217);
    std::shuffle (order.begin(), order.end(), random);
    const std::set<int> chosen (order.begin(), order.begin() + std::min (budget, sample.states));

    int index = 0;
    replay (before, record, root, folders, [&] (const std::function<Picture()>& picture, const std::string& variant, bool afterReturn)
    {
        if (chosen.count (index++) > 0)
        {
            ++sample.ran;
            visit (picture(), variant, afterReturn);
        }
    }, unsyncedFolders, returned, unused);

    return sample;
}
} // namespace power_cuts
