#pragma once

// Platform services: where things live on this system, which audio hosts run,
// and whether a plug-in executable may be trusted. Free functions; none keeps
// state. Paths follow $HOME, so tests point them at a temporary home.

#include "../core/Core.h"

namespace qv
{
// The platform identifier this build verifies and requests: "macos-universal".
juce::String platformName();

// The installer's state folder: the user application-data folder joined with
// "Ondrel/Installer". Computes the path only.
juce::File stateDirectory();

// "AU" -> ~/Library/Audio/Plug-Ins/Components, "VST3" -> .../VST3.
// Computes the paths only.
Destinations destinations();

// True when a process name names a known audio host application.
bool audioProcessName (juce::String name);

// The running audio hosts' names joined with ", ", or "" when none runs.
// Throws Failure "Cannot check running audio apps.".
juce::String runningDaws();

// The running program's own file as the system knows it (/proc/self/exe on
// Linux, _NSGetExecutablePath on macOS), links resolved: the same however the
// program was started (a bare name found through PATH, a symbolic link) and
// from whichever folder.
juce::File runningExecutable();

// The code-signature verifier this build runs: ONDREL_CODESIGN_TOOL as an
// absolute path, or a bare file name looked up beside runningExecutable().
juce::File codesignTool();

// Checks a staged bundle's code signature and that its executable is a
// universal binary with x86-64 and arm64 slices; throws Failure otherwise.
// Sets the executable's execute bits.
void verifyBinary (const juce::File& bundle);

// verifyBinary for each bundle, side by side on one thread per hardware
// thread (this one included). Throws the failure of the first bundle, in the
// given order, that fails; bundles after it may not be checked. Blocks until
// every verifier it started has ended.
void verifyBundles (const juce::Array<juce::File>& bundles);
} // namespace qv
