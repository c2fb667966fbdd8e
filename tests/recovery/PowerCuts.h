#pragma once

// The states a power cut can leave on disk while a recorded run was changing
// some folders, under a persistence model (see crashStates), each as a
// picture to write out and run recovery on.

#include <install/EngineFixture.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace power_cuts
{
// One file or folder of a picture.
struct Item
{
    bool folder = false;
    unsigned mode = 0;
    std::string content;

    bool operator== (const Item& other) const { return folder == other.folder && mode == other.mode && content == other.content; }
};

// Paths relative to the root ("Components/Tessaly.component/Contents") to items.
using Picture = std::map<std::string, Item>;

// What is below the folders of root that the picture covers, read from disk.
Picture read (const juce::File& root, const juce::StringArray& folders);

// Writes a picture below root, which must be empty.
void write (const Picture& picture, const juce::File& root);

// Called for each state with what makes its picture, a line describing the
// state, and whether a power cut can also leave it after the run returned.
using Visit = std::function<void (const std::function<Picture()>& picture, const std::string& variant, bool afterReturn)>;

// Every distinct state a power cut can leave after any prefix of the record
// (ONDREL_CRASH_RECORD lines, see CrashPoints.c) of a run that started from
// the picture before, under the model in CrashModel.md. Only paths below
// root's given folders are modelled; root itself always exists; paths outside
// root are not the run's concern. Calls visit for each state. Returns how
// many there are. The files of before below the unsynced folders were
// written but never synced, as an extraction leaves them: their data is lost
// unless the run syncs it. Throws std::runtime_error, naming the operation,
// for a recorded operation the model cannot replay: one below root outside
// the folders, one on an item the replay does not have, or one of a kind it
// does not know.
int crashStates (const Picture& before,
                 const juce::String& record,
                 const juce::File& root,
                 const juce::StringArray& folders,
                 const Visit& visit,
                 const juce::StringArray& unsyncedFolders = {});

struct Sample
{
    int states = 0; // distinct states
    int ran = 0;    // of them visited
};

// crashStates, visiting all states when there are at most budget of them,
// and otherwise budget of them drawn with a fixed seed.
Sample sampledCrashStates (const Picture& before,
                           const juce::String& record,
                           const juce::File& root,
                           const juce::StringArray& folders,
                           int budget,
                           const std::function<void (const Picture&, const std::string& variant, bool afterReturn)>& visit,
                           const juce::StringArray& unsyncedFolders = {});
} // namespace power_cuts
