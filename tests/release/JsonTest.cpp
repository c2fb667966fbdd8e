/*
 * Checks that qv::json accepts only a well-formed JSON object at the top level and fails every
 * other text with "Invalid service metadata.". Member lookup is exact and case-sensitive, escapes
 * decode to UTF-8, and U+0000 anywhere is refused. Deep nesting is refused as well. qv::matches
 * must match the whole text, not a part of it.
 */
#include <core/Core.h>
#include <support/TestSupport.h>

namespace
{
TEST (json, reads_objects_and_refuses_everything_else)
{
    const auto value = qv::json (R"({"a": "x", "n": 12, "list": [1, {"b": true}], "f": 1.5, "z": null})");
    EXPECT_EQ (value["a"].toString(), "x");
    EXPECT_EQ (value["n"].toString(), "12");
    EXPECT_EQ (value["list"].size(), 2);
    EXPECT_TRUE ((bool) value["list"][1]["b"]);
    EXPECT_TRUE (value["missing"].isVoid());

    // Covers non-object top levels, empty text, an unclosed brace, trailing text after a valid
    // object and single quotes.
    for (const char* text : { "[]", "\"text\"", "12", "true", "null", "", "{", "{\"a\":1}x", "{'a':1}" })
    {
        SCOPED_TRACE (text);
        EXPECT_FAILURE (qv::json (text), "Invalid service metadata.");
    }
}

TEST (json, member_names_are_exact)
{
    const auto value = qv::json (R"({"Version": "1", "version": "2"})");
    EXPECT_EQ (value["version"].toString(), "2");
    EXPECT_EQ (value["Version"].toString(), "1");
}

TEST (json, decodes_escapes_exactly_including_surrogate_pairs)
{
    const auto value = qv::json (R"({"s": "\ud83d\ude00 \u00dc\n\/"})");
    EXPECT_EQ (value["s"].toString().toStdString(), "\xf0\x9f\x98\x80 \xc3\x9c\n/");

    // A high surrogate with no low one after it is refused, not passed through.
    EXPECT_FAILURE (qv::json (R"({"s": "\ud83d"})"), "Invalid service metadata.");
}

TEST (json, refuses_u0000_in_any_name_or_string_value)
{
    // A juce::String ends at U+0000: what follows would vanish unseen.
    for (const char* text : { R"({"a": "x\u0000y"})", R"({"a": "\u0000"})", R"({"a\u0000b": 1})", R"({"\u0000": 1})",
                              R"({"a": ["ok", "x\u0000"]})", R"({"a": {"b\u0000": "c"}})" })
    {
        SCOPED_TRACE (text);
        EXPECT_FAILURE (qv::json (text), "Invalid service metadata.");
    }

    // U+0001 is still accepted, so only zero is refused.
    EXPECT_EQ (qv::json (R"({"a": "\u0001"})")["a"].toString(), juce::String::charToString (1));
}

TEST (json, deep_nesting_is_refused_without_recursion)
{
    // 65000 open brackets, both bare and as a member value, must fail cleanly.
    EXPECT_FAILURE (qv::json (juce::String::repeatedString ("[", 65000)), "Invalid service metadata.");
    EXPECT_FAILURE (qv::json ("{\"a\":" + juce::String::repeatedString ("[", 65000)), "Invalid service metadata.");
}

TEST (matches, whole_text_only)
{
    EXPECT_TRUE (qv::matches ("abc123", "[a-f0-9]+"));
    // A trailing character fails the whole match, matching is case-sensitive, and "COM10" fails
    // because [1-9] takes one digit.
    EXPECT_FALSE (qv::matches ("abc123x", "[a-f0-9]+"));
    EXPECT_FALSE (qv::matches ("ABC", "[a-f0-9]+"));
    EXPECT_TRUE (qv::matches ("COM1", "(COM|LPT)[1-9]"));
    EXPECT_FALSE (qv::matches ("COM10", "(COM|LPT)[1-9]"));
}
} // namespace
