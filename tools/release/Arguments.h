#pragma once

// Command-line options of the form "--name value" and "--flag".

#include <juce_core/juce_core.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>

// The value after the first "--name", or "" when there is none.
inline juce::String option (const juce::StringArray& args, const char* name)
{
    const auto index = args.indexOf (name);
    return index >= 0 && index + 1 < args.size() ? args[index + 1] : juce::String();
}

class Arguments final
{
public:
    // Throws std::runtime_error for an unknown option or a missing value.
    Arguments (const juce::StringArray& args, const std::set<juce::String>& valued, const std::set<juce::String>& flags = {})
    {
        for (int i = 0; i < args.size(); ++i)
        {
            const auto& name = args[i];

            if (flags.count (name) != 0)
                values[name] = "";
            else if (valued.count (name) != 0 && i + 1 < args.size())
                values[name] = args[++i];
            else if (valued.count (name) != 0)
                throw std::runtime_error ((name + " needs a value").toStdString());
            else
                throw std::runtime_error (("unknown argument: " + name).toStdString());
        }
    }

    bool has (const juce::String& name) const { return values.count (name) != 0; }

    juce::String get (const juce::String& name, const juce::String& fallback = {}) const
    {
        const auto found = values.find (name);
        return found != values.end() ? found->second : fallback;
    }

    juce::String required (const juce::String& name) const
    {
        if (! has (name) || get (name).isEmpty())
            throw std::runtime_error (("missing " + name).toStdString());
        return get (name);
    }

    // A path relative to the working folder, or an absolute one.
    juce::File file (const juce::String& name) const
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (required (name));
    }

private:
    std::map<juce::String, juce::String> values;
};
