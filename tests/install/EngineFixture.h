#pragma once

// What the installation engine's suites share: a sandbox holding a staging
// folder, a state folder and the two plug-in folders; sample bundles; a
// picture of a folder tree that compares paths, types, modes and bytes; and
// a child process that can be read from and killed.

#include <core/Core.h>
#include <support/TestSupport.h>

#include <map>
#include <string>

namespace engine_testing
{
// A stable or beta release of an edition; its feed text is a marker that
// names the version (install does not verify it).
qv::Release release (const juce::String& version,
                     const juce::String& edition = "Free",
                     const juce::String& platform = "macos-universal");

// A bundle folder whose content carries the tag: Contents/Info.plist
// (mode 0644) and an executable Contents/MacOS/<name> (mode 0755) of a few
// pages.
void makeBundle (const juce::File& bundle, const juce::String& tag);

// Paths below a folder to "d <mode>" or "f <mode> <bytes>" (links as
// "l <target>"), without following links. A missing folder is empty.
using Tree = std::map<std::string, std::string>;
Tree treeOf (const juce::File& folder);

// root/staging, root/state, root/Components (AU) and root/VST3.
class Sandbox final
{
public:
    explicit Sandbox (const juce::File& root);

    juce::File staging() const { return root.getChildFile ("staging"); }
    juce::File state() const { return root.getChildFile ("state"); }
    juce::File au() const { return root.getChildFile ("Components"); }
    juce::File vst3() const { return root.getChildFile ("VST3"); }
    juce::File journal() const { return state().getChildFile ("transaction.json"); }
    qv::Destinations destinations() const { return { { "AU", au() }, { "VST3", vst3() } }; }

    // Stages the release's two bundles for both formats, tagged.
    void stage (const qv::Release& release, const juce::String& tag) const;

    // Puts a bundle into a plug-in folder: "AU" or "VST3", plug-in name.
    void place (const juce::String& format, const juce::String& plugIn, const juce::String& tag) const;

    // Everything a transaction may change: both plug-in folders and the
    // state folder, with the folder's name before each path.
    Tree observe() const;

    // Names of hidden ".qv-" entries left in either plug-in folder.
    juce::StringArray leftovers() const;

private:
    juce::File root;
};

// A fresh tmpfs mounted at a folder (made if missing) for the guard's
// lifetime, so what goes below it is on another file system than the rest of
// the sandbox. The mount is made in a mount namespace of this test process's
// own, which the programs it starts share, and is never seen outside it.
// Needs root: check available() first.
class SeparateFileSystem final
{
public:
    static bool available();

    explicit SeparateFileSystem (const juce::File& folder);
    ~SeparateFileSystem();

private:
    juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (SeparateFileSystem)
};

// A helper program built beside the running test.
juce::File helperProgram (const juce::String& name);

// A child process with its standard input and output on pipes. Closing its
// standard input (the destructor does) tells a waiting helper to end, so no
// helper outlives a failed test. With an error file, its standard error goes
// there; otherwise it shares the test's.
class ChildProgram final
{
public:
    ChildProgram (const juce::File& program, const juce::StringArray& arguments, const juce::File& errorFile = {});
    ~ChildProgram();

    // Writes one line to its standard input.
    void writeLine (const std::string& line);

    // Closes its standard input: the end of what it reads.
    void closeInput();

    // Closes the reading end of its standard output: its later writes fail.
    void closeOutput();

    // The next line of its standard output without the line end; "" at its end.
    std::string readLine();

    // Everything it writes until it closes its standard output.
    std::string readAll();

    void kill();

    // Sends it the signal (SIGINT, SIGTERM) while it runs.
    void signal (int number);

    // Waits for it to end: its exit status, or minus the signal that ended it.
    int wait();

private:
    int pid = -1, input = -1, output = -1;
    std::string buffered;
    bool ended = false;
    int status = 0;

    JUCE_DECLARE_NON_COPYABLE (ChildProgram)
};

// Runs a program to its end; its exit status or minus the signal. Its
// standard output goes to output if given.
int run (const juce::File& program, const juce::StringArray& arguments, std::string* output = nullptr);
} // namespace engine_testing
