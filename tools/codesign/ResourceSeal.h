#pragma once

// A bundle's resource seal, as the Linux code-signature stand-in checks it and
// "ondrel-release seal" writes it: Contents/_CodeSignature/CodeResources, an
// XML property list in the format of the real one, whose "files2" dictionary
// maps the path of each file inside Contents/ to a dictionary whose "hash2" is
// the file's SHA-256 as base64 <data>. Beyond the real tool's keys, each
// "files2" entry holds "executable" (<true/> or <false/>: whether any execute
// bit is set), and a "folders" dictionary holds every folder inside Contents/
// (each with an empty dictionary), so that an added empty folder or a lost
// execute bit breaks the seal too. A seal in which any dictionary repeats a
// key is no seal at all.
//
// Shared, header only, by the two programs. Paths are UTF-8 byte strings
// relative to Contents/, "/"-separated. Errors are std::runtime_error with a
// one-line reason.

#include <core/Core.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace resource_seal
{
// Path of the seal inside Contents/, and its folder.
inline const std::string sealPath = "_CodeSignature/CodeResources";
inline const std::string sealFolder = "_CodeSignature";

struct SealedFile
{
    juce::String hash; // SHA-256 as base64
    bool executable = false;

    bool operator== (const SealedFile& other) const { return hash == other.hash && executable == other.executable; }
};

struct Seal
{
    std::map<std::string, SealedFile> files;
    std::set<std::string> folders;
};

inline juce::String sha256Base64 (const std::filesystem::path& file)
{
    juce::MemoryBlock hash;
    hash.loadFromHexString (qv::digest (juce::File (juce::String::fromUTF8 (file.c_str()))));
    return juce::Base64::toBase64 (hash.getData(), hash.getSize());
}

// Every file and folder below bundle/Contents except the seal and its folder,
// never following a symbolic link: a link, a special file or a name that is
// not UTF-8 is refused, named by its full path. Files are hashed.
inline Seal contentsOf (const std::filesystem::path& bundle)
{
    namespace fs = std::filesystem;
    Seal seal;
    const auto contents = bundle / "Contents";

    for (fs::recursive_directory_iterator it (contents), end; it != end; ++it)
    {
        const auto& path = it->path();
        const auto relative = path.lexically_relative (contents).generic_string();
        const auto type = it->symlink_status().type();

        if (! juce::CharPointer_UTF8::isValidString (relative.c_str(), (int) relative.size()))
            throw std::runtime_error ("invalid file name: " + path.string());

        if (type == fs::file_type::symlink)
            throw std::runtime_error ("symbolic link: " + path.string());

        if (type == fs::file_type::directory)
        {
            if (relative != sealFolder)
                seal.folders.insert (relative);
            continue;
        }

        if (type != fs::file_type::regular)
            throw std::runtime_error ("special file: " + path.string());

        if (relative != sealPath)
        {
            struct stat status;
            if (::lstat (path.c_str(), &status) != 0)
                throw std::runtime_error ("cannot read " + path.string());
            seal.files[relative] = { sha256Base64 (path), (status.st_mode & 0111) != 0 };
        }
    }

    return seal;
}

// The first name in the seal that the installer would refuse in a package
// (an unsafe path, or two names equal ignoring case), or "" when there is none.
inline std::string refusedName (const Seal& seal)
{
    std::map<juce::String, std::string> seen;
    std::vector<std::string> names (seal.folders.begin(), seal.folders.end());
    for (const auto& [file, sealed] : seal.files)
        names.push_back (file);

    for (const auto& name : names)
    {
        const auto text = juce::String::fromUTF8 (name.c_str());
        if (! qv::safePath (text))
            return name;

        const auto [previous, fresh] = seen.emplace (text.toLowerCase(), name);
        if (! fresh)
            return previous->second + "\" and \"" + name;
    }

    return {};
}

inline juce::String sealText (const Seal& seal)
{
    juce::XmlElement plist ("plist");
    plist.setAttribute ("version", "1.0");
    auto* top = plist.createNewChildElement ("dict");
    top->createNewChildElement ("key")->addTextElement ("files2");
    auto* files = top->createNewChildElement ("dict");

    for (const auto& [path, sealed] : seal.files)
    {
        files->createNewChildElement ("key")->addTextElement (juce::String::fromUTF8 (path.c_str()));
        auto* entry = files->createNewChildElement ("dict");
        entry->createNewChildElement ("key")->addTextElement ("hash2");
        entry->createNewChildElement ("data")->addTextElement (sealed.hash);
        entry->createNewChildElement ("key")->addTextElement ("executable");
        entry->createNewChildElement (sealed.executable ? "true" : "false");
    }

    top->createNewChildElement ("key")->addTextElement ("folders");
    auto* folders = top->createNewChildElement ("dict");

    for (const auto& path : seal.folders)
    {
        folders->createNewChildElement ("key")->addTextElement (juce::String::fromUTF8 (path.c_str()));
        folders->createNewChildElement ("dict");
    }

    juce::XmlElement::TextFormat format;
    format.dtd = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
    format.newLineChars = "\n";
    return plist.toString (format);
}

// A property list <dict> as its keys and values in order, or nothing when it
// is not one: anything but <key> and value pairs, or a key twice.
inline std::optional<std::map<juce::String, const juce::XmlElement*>> dictionary (const juce::XmlElement* element)
{
    if (element == nullptr || ! element->hasTagName ("dict"))
        return {};

    std::map<juce::String, const juce::XmlElement*> entries;

    for (auto* key = element->getFirstChildElement(); key != nullptr; key = key->getNextElement()->getNextElement())
    {
        const auto* value = key->getNextElement();
        if (! key->hasTagName ("key") || value == nullptr || value->hasTagName ("key")
            || ! entries.emplace (key->getAllSubText(), value).second)
            return {};
    }

    return entries;
}

// The seal a text holds, or nothing when it is not a seal.
inline std::optional<Seal> readSeal (const juce::String& text)
{
    const auto plist = juce::XmlDocument::parse (text);
    if (plist == nullptr || ! plist->hasTagName ("plist"))
        return {};

    const auto top = dictionary (plist->getChildByName ("dict"));
    const auto files = top && top->count ("files2") != 0 ? dictionary (top->at ("files2")) : std::nullopt;
    const auto folders = top && top->count ("folders") != 0 ? dictionary (top->at ("folders")) : std::nullopt;
    if (! files || ! folders)
        return {};

    Seal seal;

    for (const auto& [path, value] : *files)
    {
        const auto entry = dictionary (value);
        if (! entry || entry->size() != 2 || entry->count ("hash2") == 0 || entry->count ("executable") == 0)
            return {};

        const auto* hash = entry->at ("hash2");
        const auto* executable = entry->at ("executable");
        if (! hash->hasTagName ("data") || ! (executable->hasTagName ("true") || executable->hasTagName ("false")))
            return {};

        seal.files[path.toStdString()] = { hash->getAllSubText().removeCharacters (" \t\r\n"), executable->hasTagName ("true") };
    }

    for (const auto& [path, value] : *folders)
    {
        const auto entry = dictionary (value);
        if (! entry || ! entry->empty())
            return {};
        seal.folders.insert (path.toStdString());
    }

    return seal;
}
} // namespace resource_seal
