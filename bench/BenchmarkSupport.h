#pragma once

// What the benchmarks share: running the standard tools, timing, and a
// release package of the largest size built with the maker's tools.

#include <core/Core.h>

#include <functional>

namespace benchmark_support
{
// A program built beside the running benchmark.
juce::File sibling (const char* name);

// Runs a command in a folder and returns its output; throws when it cannot
// start or fails.
juce::String run (const juce::StringArray& command, const juce::File& folder);

void removeFolder (const juce::File& folder);

struct Timing
{
    double wall = 1e9, cpu = 1e9; // seconds; cpu counts this process and its children
};

Timing measure (const std::function<void()>& work);
void keepBest (Timing& best, const Timing& t);
double mebibytes (double bytes);

// The release's package in work, near the 80 MiB limit and expanding to about
// 237 MiB over a few hundred files: made there with `ondrel-release sample`,
// `seal` and `pack` unless it exists already. The bundles stay in
// work/bundles.
juce::File preparePackage (const juce::File& work, const qv::Release& release);
} // namespace benchmark_support
