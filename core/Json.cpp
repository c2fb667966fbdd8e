#include "Internal.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

namespace qv
{
namespace
{
    // Documents from outside are parsed without recursion: nlohmann's SAX
    // parser keeps its own stack, and this handler builds the juce::var tree
    // with an explicit stack too, refusing anything nested deeper than needed.
    class VarBuilder final : public nlohmann::json_sax<nlohmann::json>
    {
    public:
        static constexpr size_t maximumDepth = 64;

        juce::var result;

        bool null() override { return add (juce::var()); }
        bool boolean (bool value) override { return add (value); }
        bool number_integer (number_integer_t value) override { return add ((juce::int64) value); }

        bool number_unsigned (number_unsigned_t value) override
        {
            if (value <= (number_unsigned_t) std::numeric_limits<juce::int64>::max())
                return add ((juce::int64) value);

            return add ((double) value);
        }

        bool number_float (number_float_t value, const string_t&) override { return add (value); }
        bool string (string_t& value) override { return withoutNul (value) && add (text (value)); }
        bool binary (binary_t&) override { return false; }

        bool start_object (std::size_t) override { return open (juce::var (new juce::DynamicObject())); }
        bool start_array (std::size_t) override { return open (juce::var (juce::Array<juce::var>())); }
        bool end_object() override { return close(); }
        bool end_array() override { return close(); }

        bool key (string_t& value) override
        {
            if (! withoutNul (value))
                return false;

            pendingKey = text (value);
            return true;
        }

        bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override
        {
            return false;
        }

    private:
        std::vector<juce::var> open_;
        juce::String pendingKey;

        // A juce::String ends at U+0000, so "\u0000" would silently cut the
        // text short, and whatever followed would go unseen (and unsigned).
        static bool withoutNul (const std::string& utf8)
        {
            return utf8.find ('\0') == std::string::npos;
        }

        static juce::String text (const std::string& utf8)
        {
            return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
        }

        bool add (const juce::var& value)
        {
            if (open_.empty())
            {
                result = value;
                return true;
            }

            auto& parent = open_.back();

            if (auto* array = parent.getArray())
                array->add (value);
            else
                parent.getDynamicObject()->setProperty (juce::Identifier (pendingKey), value);

            return true;
        }

        bool open (const juce::var& container)
        {
            if (open_.size() >= maximumDepth)
                return false;

            add (container);
            open_.push_back (container);
            return true;
        }

        bool close()
        {
            open_.pop_back();
            return true;
        }
    };
} // namespace

juce::var json (const juce::String& text)
{
    VarBuilder builder;
    const auto utf8 = text.toStdString();
    bool parsed = false;

    try
    {
        parsed = nlohmann::json::sax_parse (utf8, &builder);
    }
    catch (const std::exception&)
    {
        parsed = false;
    }

    require (parsed && builder.result.getDynamicObject() != nullptr && ! builder.result.isArray(), "Invalid service metadata.");
    return builder.result;
}

bool matches (const juce::String& text, const juce::String& pattern)
{
    // Compiling a pattern costs far more than matching it, and the callers use
    // a few fixed patterns over and over (every checksum record, every
    // feed): each is compiled once and kept. A matching call only reads the
    // compiled expression, so threads share it safely.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::regex>> compiled;
    constexpr size_t mostKept = 64;

    const auto key = pattern.toStdString();
    std::shared_ptr<const std::regex> expression;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (const auto found = compiled.find (key); found != compiled.end())
            expression = found->second;
    }

    if (expression == nullptr)
    {
        expression = std::make_shared<const std::regex> (key, std::regex::ECMAScript);

        const std::lock_guard<std::mutex> lock (mutex);
        if (compiled.size() < mostKept)
            compiled.emplace (key, expression);
    }

    return std::regex_match (text.toStdString(), *expression);
}
} // namespace qv
