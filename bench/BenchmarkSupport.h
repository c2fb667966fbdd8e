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

// What a package's entries declare they expand to, in bytes.
juce::int64 expandedSize (const juce::MemoryBlock& package);

// Inflates every entry of the package into memory and drops the bytes, on the
// given number of threads: the engine's inflater with nothing else to do.
void inflateEveryEntry (const juce::MemoryBlock& package, unsigned threads);
} // namespace benchmark_support
