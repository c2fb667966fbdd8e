#pragma once

// A bundle's resource seal, as the Linux code-signature stand-in checks it and
// "ondrel-release seal" writes it: Contents/_CodeSignature/CodeResources, an
// XML property list in the format of the real one, whose "files2" dictionary
// maps the path of each file inside Contents/ to a dictionary whose "hash2" is
// the file's SHA-256 as base64 <data>.
//
// Shared, header only, by the two programs. Paths are UTF-8 byte strings
// relative to Contents/, "/"-separated. Errors are std::runtime_error with a
// one-line reason.

#include <core/Core.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace resource_seal
{
// Path of the seal inside Contents/.
inline const std::string sealPath = "_CodeSignature/CodeResources";

// Path to SHA-256 as base64.
using Hashes = std::map<std::string, juce::String>;

inline juce::String sha256Base64 (const std::filesystem::path& file)
{
    juce::MemoryBlock hash;
    hash.loadFromHexString (qv::digest (juce::File (juce::String::fromUTF8 (file.c_str()))));
    return juce::Base64::toBase64 (hash.getData(), hash.getSize());
}

// Every regular file below bundle/Contents except the seal, never following a
// symbolic link: a link, a special file or a name that is not UTF-8 is refused,
// named by its full path.
inline std::vector<std::string> contentsFiles (const std::filesystem::path& bundle)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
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
            continue;

        if (type != fs::file_type::regular)
            throw std::runtime_error ("special file: " + path.string());

        if (relative != sealPath)
            files.push_back (relative);
    }

    std::sort (files.begin(), files.end());
    return files;
}

inline Hashes hashContents (const std::filesystem::path& bundle)
{
    Hashes hashes;

    for (const auto& file : contentsFiles (bundle))
        hashes[file] = sha256Base64 (bundle / "Contents" / file);

    return hashes;
}

inline juce::String sealText (const Hashes& hashes)
{
    juce::XmlElement plist ("plist");
    plist.setAttribute ("version", "1.0");
    auto* top = plist.createNewChildElement ("dict");
    top->createNewChildElement ("key")->addTextElement ("files2");
    auto* files = top->createNewChildElement ("dict");

    for (const auto& [path, hash] : hashes)
    {
        files->createNewChildElement ("key")->addTextElement (juce::String::fromUTF8 (path.c_str()));
        auto* entry = files->createNewChildElement ("dict");
        entry->createNewChildElement ("key")->addTextElement ("hash2");
        entry->createNewChildElement ("data")->addTextElement (hash);
    }

    juce::XmlElement::TextFormat format;
    format.dtd = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
    format.newLineChars = "\n";
    return plist.toString (format);
}

// The value element that follows a <key> with the given text in a <dict>.
inline const juce::XmlElement* dictionaryValue (const juce::XmlElement& dictionary, const juce::String& key)
{
    for (auto* child = dictionary.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        if (child->hasTagName ("key") && child->getAllSubText() == key)
            return child->getNextElement();

    return nullptr;
}

// The "files2" hashes of a seal's text, or nothing when it is not a seal.
inline std::optional<Hashes> readSeal (const juce::String& text)
{
    const auto plist = juce::XmlDocument::parse (text);
    if (plist == nullptr || ! plist->hasTagName ("plist"))
        return {};

    const auto* top = plist->getChildByName ("dict");
    const auto* files = top != nullptr ? dictionaryValue (*top, "files2") : nullptr;
    if (files == nullptr || ! files->hasTagName ("dict"))
        return {};

    Hashes hashes;

    for (auto* key = files->getFirstChildElement(); key != nullptr; key = key->getNextElement())
    {
        if (! key->hasTagName ("key"))
            continue;

        const auto* entry = key->getNextElement();
        const auto* hash = entry != nullptr && entry->hasTagName ("dict") ? dictionaryValue (*entry, "hash2") : nullptr;
        if (hash == nullptr || ! hash->hasTagName ("data"))
            return {};

        hashes[key->getAllSubText().toStdString()] = hash->getAllSubText().removeCharacters (" \t\r\n");
    }

    return hashes;
}
} // namespace resource_seal
