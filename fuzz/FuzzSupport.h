#pragma once

// Shared by the fuzz targets. A target checks properties of what the engine
// did with its input; a property that does not hold aborts with its reason,
// so libFuzzer keeps the input as a finding.

#include <core/Core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fuzzing
{
[[noreturn]] inline void violated (const std::string& property, const std::string& detail = {})
{
    std::fprintf (stderr, "\n==== Property violated: %s\n%s\n", property.c_str(), detail.c_str());
    std::fflush (stderr);
    std::abort();
}

inline void check (bool holds, const std::string& property, const std::string& detail = {})
{
    if (! holds)
        violated (property, detail);
}

// Runs the call: nothing when it returns, the message when it throws
// qv::Failure. Any other exception breaks the engine's contract.
template <typename Call>
std::optional<std::string> refusal (Call&& call)
{
    try
    {
        call();
        return std::nullopt;
    }
    catch (const qv::Failure& failure)
    {
        return std::string (failure.what());
    }
    catch (const std::exception& other)
    {
        violated ("every refusal is a qv::Failure", other.what());
    }
}

// True when the message is one of the exact texts or begins with one of the
// prefixes (messages that carry a path or a system error).
inline bool listed (const std::string& message,
                    std::initializer_list<std::string_view> exact,
                    std::initializer_list<std::string_view> prefixes = {})
{
    for (auto text : exact)
        if (message == text)
            return true;

    for (auto prefix : prefixes)
        if (message.compare (0, prefix.size(), prefix) == 0)
            return true;

    return false;
}

inline std::string text (const uint8_t* data, size_t size)
{
    return std::string (reinterpret_cast<const char*> (data), size);
}

// The code points of well-formed UTF-8 (NUL included), decoded here on its
// own; nothing for malformed, overlong or surrogate sequences.
std::optional<std::u32string> codePoints (const std::string& bytes);

inline juce::String juceText (const std::string& utf8)
{
    return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
}

// The seed corpus: for a target started with -write_seeds=DIR, creates DIR,
// calls writeSeeds with it and exits; otherwise returns 0. Each target's
// LLVMFuzzerInitialize returns what this returns.
int writeSeedsWhenAsked (int* argc, char*** argv, const std::function<void (const std::filesystem::path&)>& writeSeeds);
void writeSeed (const std::filesystem::path& folder, const std::string& name, const std::string& bytes);

// A fresh, empty folder, removed with everything below it when the guard
// goes. All runs of a process share one root below the system's temporary
// folder.
class Sandbox
{
public:
    Sandbox();
    ~Sandbox();

    const std::filesystem::path& path() const { return folder; }

private:
    std::filesystem::path folder;
};

// What is below a folder, never following links: each relative path with its
// kind ('d' folder, 'f' file, 'l' link, 's' anything else) and, for a file its
// content and execute bits, for a link its target.
struct Node
{
    char kind = 's';
    std::string content;
    bool executable = false;

    bool operator== (const Node& other) const
    {
        return kind == other.kind && content == other.content && executable == other.executable;
    }
};

using Tree = std::map<std::string, Node>;
Tree snapshot (const std::filesystem::path& folder);
} // namespace fuzzing
