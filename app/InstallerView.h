#pragma once

#include "Dialogs.h"
#include "DownloadBar.h"
#include "ViewKeyboard.h"

#include <core/Core.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

// The installer's whole user interface: a fixed 650 by 570 component with the
// edition choice, the action buttons, the status line and the in-memory log.
//
// Threads: the message thread constructs and destroys the view and runs every
// component and timer callback. At most one worker thread at a time runs a
// task's work; it only ever calls message(), writes release, stores the
// download fraction, its status text and whether the download runs, reads the
// cancel flag, and sets done as its last act. The 8 Hz timer on the message
// thread shows the latest status text, download fraction and Cancel control,
// and completes a task once its work has ended.
//
// Actions: the startup check (when constructed with startWork), the release
// lookup (edition box, "Check for updates"), the install ("Install /
// Update") and, once confirmed, the removal of the selected edition ("Remove
// Maravel Free") run as tasks; saving the log runs on the message thread.
class InstallerView final : public juce::Component,
                            private juce::Timer
{
public:
    // startWork true runs the startup check once constructed; false leaves the
    // view idle (the preview).
    explicit InstallerView (bool startWork);

    // Waits for the worker of the last task; the application refuses to close
    // while a task runs, so that thread has normally ended already.
    ~InstallerView() override;

    // Appends one time-stamped line to the log and makes the text the next
    // status line. Any thread, any time while the view exists.
    void message (const juce::String& text);

    // True from the start of a task until the timer has completed it. Read on
    // the message thread by the application's quit policy.
    bool isBusy() const noexcept { return busy; }

    // Message thread, when a close or quit request is refused while busy: the
    // status line says what to do ("Cancel the download first (Escape)."
    // during the download, "Wait until the install finishes." otherwise).
    void refuseClose();

    // The log's time stamp: local time with milliseconds and the offset from
    // UTC, "2026-03-01T09:15:02.250+01:00", or "Z" at UTC.
    static juce::String timeStamp (juce::Time time);

    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;
    void focusGained (FocusChangeType cause) override;

private:
    friend struct InstallerViewProbe;

    void timerCallback() override;

    // Appends one time-stamped line to the log without changing the status.
    void logOnly (const juce::String& text);

    // Makes the text the next status line without logging it.
    void showOnly (const juce::String& text);

    // Worker thread: recovery unless an audio host runs, then the Free release.
    void startupCheck();

    // Message thread: looks up the current release of the edition the box
    // shows, forgetting the known one first. Dropped while busy.
    void lookup();

    // Message thread: installs a copy of the known release. Does nothing while
    // busy or when no release is known.
    void installAction();

    // Message thread: asks whether to remove the selected edition, naming what
    // the removal takes, in a dialog that leaves the view at once (Cancel is
    // the default), and once confirmed calls removeEdition.
    void removeAction();

    // Message thread: removes the edition as a task. Dropped while busy.
    void removeEdition (const juce::String& edition);

    // Message thread: shows removeButton, named after the selected edition,
    // only while that edition is installed by this installer.
    void showRemoveButton (bool installed);

    // Message thread: asks for a file through the save dialog; its callback
    // hands the choice to saveLogTo unless the view has gone.
    void saveLog();

    // Message thread: writes the program's name and version, the system's name
    // and the whole log to the file, replacing it, with CR LF line ends. An
    // empty file (a cancelled dialog) writes nothing. A failed write becomes a
    // message.
    void saveLogTo (const juce::File& file);

    // Runs work on a new worker thread unless a task is already running, in
    // which case the request is dropped. Message thread only. Any standard
    // exception the work throws becomes its last message.
    template <typename Work>
    void task (Work work)
    {
        if (busy)
            return;

        if (worker.joinable())
            worker.join();

        busy.exchange (true);
        done.exchange (false);

        // Before the controls are disabled, which moves the focus.
        keyboard.taskStarted();
        enableWorkingControls (false);

        try
        {
            worker = std::thread ([this, work = std::move (work)]() mutable
                                  {
                                      try
                                      {
                                          work();
                                      }
                                      catch (const qv::FileFailure& failure)
                                      {
                                          // The folder and the reason in the status, the
                                          // full path and error in the log as well.
                                          message (juce::String::fromUTF8 (failure.what()));
                                          for (const auto& line : juce::StringArray::fromLines (failure.details()))
                                              logOnly (line);
                                      }
                                      catch (const std::exception& failure)
                                      {
                                          message (juce::String::fromUTF8 (failure.what()));
                                      }

                                      done.exchange (true);
                                  });
        }
        catch (const std::system_error& failure)
        {
            // No thread means nobody will ever set done: undo the start here
            // rather than leave the controls locked for good.
            busy.exchange (false);
            enableWorkingControls (true);
            keyboard.taskCompleted();
            message (juce::String::fromUTF8 (failure.what()));
        }
    }

    // Message thread, on the tick that finds done set.
    void completeTask();

    // Worker thread, after each chunk of a download: the fraction to show, or
    // none when the service stated no size or the whole body has arrived.
    void downloadReceived (juce::int64 received, juce::int64 expected);

    // Message thread: shows downloadFraction in downloadBar, or hides it, and
    // shows cancelButton exactly while the download runs; as it appears, it
    // takes the keyboard focus.
    void showDownloadFraction();

    // Message thread, cancelButton's click and Escape: asks the running
    // download to stop. False when no download runs.
    bool cancelDownload();

    // The controls that start tasks; installButton only while a release is known.
    void enableWorkingControls (bool enabled);

    juce::TextButton checkButton { "Check for updates" };
    juce::TextButton installButton { "Install / Update" };
    juce::TextButton saveLogButton { "Save installer log" };
    juce::ComboBox editionBox;
    juce::Label headerLabel;
    juce::Label titleLabel;
    juce::Label descriptionLabel;
    juce::Label installedLabel;
    juce::Label statusLabel;

    std::thread worker;
    std::mutex textMutex;
    juce::String pendingStatus;
    std::string log; // UTF-8; grows geometrically
    std::atomic<bool> busy { false };
    std::atomic<bool> done { false };
    std::optional<qv::Release> release;
    std::unique_ptr<juce::FileChooser> chooser;

    // In the empty band between the edition row and the buttons; hidden, so
    // the idle view draws nothing of it.
    DownloadBar downloadBar;
    std::atomic<double> downloadFraction { -1.0 }; // below 0: no bar

    // Beside the bar, only while the download runs (never during the
    // transaction): stops it through cancelRequested.
    juce::TextButton cancelButton { "Cancel" };
    std::atomic<bool> downloading { false };
    qv::CancelFlag cancelRequested { false };

    // Until then the status line keeps a refused close's reason, which the
    // download's next chunk would otherwise replace at once.
    juce::uint32 refusalShownUntil = 0;

    // Right of "Save installer log", in the bottom row's empty end; hidden
    // unless the selected edition is installed by this installer.
    juce::TextButton removeButton { "Remove Maravel Free" };

    // Escape stops a running download.
    ViewKeyboard keyboard { *this, [this] { return cancelDownload(); } };
    DialogFocusRing dialogFocus { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InstallerView)
};
