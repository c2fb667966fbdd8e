// Time per call of the checks that extract makes for every archive entry and
// every checksum record: safePath on a seven-component path, and matches with
// the fixed hash pattern.
//
// Target: a few microseconds per call, so that a package of 5999 entries
// spends milliseconds on its path rules, and a fuzz target thousands of runs
// a second.
//
// Usage: hot_checks_benchmark

#include <core/Core.h>

#include <chrono>
#include <iostream>

namespace
{
template <typename Call>
void time (const char* name, int calls, Call&& call)
{
    int accepted = 0;
    const auto start = std::chrono::steady_clock::now();

    for (int i = 0; i < calls; ++i)
        accepted += call() ? 1 : 0;

    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    std::cout << name << ": " << elapsed.count() / calls << " us per call (" << accepted << " of " << calls
              << " accepted)\n";
}
} // namespace

int main()
{
    const juce::String path ("Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE/VST3/Maravel Free.vst3/Contents/Resources/Presets/Warm Pad.preset");
    const juce::String hash ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

    time ("safePath, seven components", 100000, [&] { return qv::safePath (path); });
    time ("matches [a-f0-9]{64}", 100000, [&] { return qv::matches (hash, "[a-f0-9]{64}"); });
    return 0;
}
