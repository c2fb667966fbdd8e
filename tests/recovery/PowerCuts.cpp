#include "PowerCuts.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace power_cuts
{
namespace
{
namespace fs = std::filesystem;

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
struct NameChange
{
    std::string kind, path, to;
    int id = 0; // the item created
    std::set<int> unsyncedFolders;
};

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
    // its folder or its source is missing (it depended on a change that did
    // not reach the disk) or its destination is taken.
    bool apply (Names& names, const NameChange& change) const
    {
        const auto folderExists = [&] (const std::string& path)
        {
            const auto folder = parentOf (path);
            return folder.empty() || (names.count (folder) > 0 && folders.count (names.at (folder)) > 0);
        };

        if (change.kind == "create" || change.kind == "mkdir")
        {
            if (names.count (change.path) > 0 || ! folderExists (change.path))
                return false;

            names[change.path] = change.id;
            return true;
        }

        if (names.count (change.path) == 0)
            return false;

        if (change.kind == "remove")
        {
            // A folder gone from its parent takes whatever was left in it.
            eraseTree (names, change.path);
            return true;
        }

        if (! folderExists (change.to) || within (change.to, change.path))
            return false;

        if (const auto existing = names.find (change.to); existing != names.end())
        {
            // rename replaces a file with a file, or a folder with an empty folder.
            const auto replacingFolder = folders.count (names.at (change.path)) > 0;
            if (replacingFolder != (folders.count (existing->second) > 0) || (replacingFolder && hasChildren (names, change.to)))
                return false;

            names.erase (existing);
        }

        Names moved;
        for (auto item = names.begin(); item != names.end();)
        {
            if (within (item->first, change.path))
            {
                moved[change.to + item->first.substr (change.path.size())] = item->second;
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
    std::map<int, Data> current, synced, created;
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

int crashStates (const Picture& before,
                 const juce::String& record,
                 const juce::File& root,
                 const juce::StringArray& modelledFolders,
                 const std::function<void (const Picture&, const std::string&)>& visit,
                 const juce::StringArray& unsyncedFolders)
{
    const auto rootPath = fs::canonical (root.getFullPathName().toStdString()).string();

    // A recorded path relative to the root when it lies in a modelled folder.
    const auto modelled = [&] (const std::string& absolute) -> std::optional<std::string>
    {
        if (absolute == rootPath)
            return std::string();

        if (! within (absolute, rootPath))
            return {};

        const auto relative = absolute.substr (rootPath.size() + 1);
        for (const auto& folder : modelledFolders)
            if (within (relative, folder.toStdString()))
                return relative;

        return {};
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
        for (const auto& folder : unsyncedFolders)
            if (! item.folder && within (path, folder.toStdString()))
                model.synced[nextId].content.clear();
        ++nextId;
    }

    auto names = initial; // with every change made
    std::vector<NameChange> changes;
    std::set<std::string> explored;

    const auto idOf = [&] (const std::string& path) { return path.empty() ? 0 : names.at (path); };

    const auto state = [&] (const std::function<bool (size_t)>& appliedUnsynced, bool dataArrived)
    {
        auto crashed = initial;
        for (size_t i = 0; i < changes.size(); ++i)
            if (changes[i].unsyncedFolders.empty() || appliedUnsynced (i))
                model.apply (crashed, changes[i]);

        Picture picture;
        for (const auto& [path, id] : crashed)
        {
            const auto& data = dataArrived ? model.current.at (id) : model.synced.count (id) > 0 ? model.synced.at (id) : model.created.at (id);
            picture[path] = { model.folders.count (id) > 0, data.mode, model.folders.count (id) > 0 ? std::string() : data.content };
        }

        return picture;
    };

    const auto lines = split (record.toStdString(), '\n');

    for (size_t k = 0; k < lines.size(); ++k)
    {
        const auto fields = split (lines[k], '\t');
        if (fields.size() < 2)
            continue;

        const auto& kind = fields[0];

        if (kind == "syncfs")
        {
            // The sandbox is on one file system.
            for (auto& change : changes)
                change.unsyncedFolders.clear();
            model.synced = model.current;
        }
        else
        {
            const auto path = modelled (fields.at (1));
            if (! path)
                continue;

            if (kind == "create" || kind == "mkdir")
            {
                const auto id = nextId++;
                if (kind == "mkdir")
                    model.folders.insert (id);
                model.current[id] = model.created[id] = { (unsigned) std::stoul (fields.at (2), nullptr, 8), {} };
                changes.push_back ({ kind, *path, {}, id, { idOf (parentOf (*path)) } });
            }
            else if (kind == "rename")
            {
                const auto to = modelled (fields.at (2));
                if (! to)
                    continue;
                changes.push_back ({ kind, *path, *to, 0, { idOf (parentOf (*path)), idOf (parentOf (*to)) } });
            }
            else if (kind == "remove")
            {
                changes.push_back ({ kind, *path, {}, 0, { idOf (parentOf (*path)) } });
            }
            else if (names.count (*path) > 0)
            {
                auto& data = model.current[idOf (*path)];

                if (kind == "write")
                {
                    const auto offset = std::stoull (fields.at (2));
                    const auto bytes = fromHex (fields.at (3));
                    if (data.content.size() < offset + bytes.size())
                        data.content.resize (offset + bytes.size());
                    data.content.replace (offset, bytes.size(), bytes);
                }
                else if (kind == "truncate")
                {
                    data.content.resize (std::stoull (fields.at (2)));
                }
                else if (kind == "mode")
                {
                    data.mode = (unsigned) std::stoul (fields.at (2), nullptr, 8);
                }
                else if (kind == "sync")
                {
                    const auto id = idOf (*path);
                    model.synced[id] = data;
                    for (auto& change : changes)
                        change.unsyncedFolders.erase (id);
                }
            }
            else if (kind == "sync" && path->empty())
            {
                for (auto& change : changes)
                    change.unsyncedFolders.erase (0);
            }

            if (kind == "create" || kind == "mkdir" || kind == "rename" || kind == "remove")
                model.apply (names, changes.back());
        }

        std::vector<size_t> unsynced;
        for (size_t i = 0; i < changes.size(); ++i)
            if (! changes[i].unsyncedFolders.empty())
                unsynced.push_back (i);

        const auto offer = [&] (const Picture& picture, const std::string& variant)
        {
            std::string key;
            for (const auto& [path, item] : picture)
                key += path + '\0' + (item.folder ? "d" : "f") + std::to_string (item.mode) + '\0' + item.content + '\n';

            if (explored.insert (key).second)
                visit (picture, "after operation " + std::to_string (k + 1) + " (" + lines[k].substr (0, 200) + "): " + variant);
        };

        // The unsynced name changes reach the disk in the order made, up to
        // any point, while unsynced data is lost.
        for (size_t count = 0; count <= unsynced.size(); ++count)
            offer (state ([&] (size_t i) { return count == unsynced.size() || i < unsynced[count]; }, false),
                   std::to_string (count) + " of " + std::to_string (unsynced.size()) + " unsynced name changes made, unsynced data lost");

        // Everything reached the disk: what a kill leaves.
        offer (state ([] (size_t) { return true; }, true), "everything reached the disk");

        // Out of order: just before a sync, and at the end, any one unsynced
        // change alone is missing.
        const auto nextKind = k + 1 < lines.size() ? lines[k + 1].substr (0, lines[k + 1].find ('\t')) : std::string();
        if (nextKind == "sync" || nextKind == "syncfs" || nextKind.empty())
            for (const auto missing : unsynced)
                offer (state ([&] (size_t i) { return i != missing; }, false),
                       "all unsynced name changes made but " + changes[missing].kind + " " + changes[missing].path + ", unsynced data lost");
    }

    return (int) explored.size();
}
} // namespace power_cuts
