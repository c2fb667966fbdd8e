/*
 * Builds the installer's window content and runs its release checks, installs and removals as
 * tasks on one worker thread at a time. Worker code reports through message(), logOnly() and
 * showOnly(), which write the in-memory log and a pending status string under textMutex; the 8 Hz
 * timer moves that string into the status label. A task runs from task() through the worker, which
 * sets done last; the next tick sees done and calls completeTask(), which joins the thread,
 * re-enables the controls and refreshes the installed version. Saving the log runs on the message
 * thread through the save dialog.
 */
#include "InstallerView.h"

#include <platform/Platform.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{
// The same value as the application window's background.
const juce::Colour background { 0xff11151b };
const juce::Colour separator { 0xff344151 };
const juce::Colour descriptionText { 0xffb7bdc7 };

// What juce::File::replaceWithText does (through a hidden temporary file
// beside it; 8-bit UTF-8 text, no byte-order mark, CR LF line ends), but with
// the system's reason when it fails: "Permission denied".
juce::Result replaceWithText (const juce::File& file, const juce::String& text)
{
    // A directory target fails with the system's text for EISDIR before any temporary file is
    // made.
    if (file.isDirectory())
        return juce::Result::fail (std::strerror (EISDIR));

    // Made beside the target; the TemporaryFile object deletes it when it goes out of scope, so a
    // failed write leaves no temporary file behind.
    juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);

    {
        // The inner scope closes the stream before the overwrite, so the temporary file is
        // complete and closed when it replaces the target.
        juce::FileOutputStream stream (temporary.getFile());

        if (stream.failedToOpen())
            return stream.getStatus();

        // Not UTF-16 and no byte-order mark; every line end in text is written as CR LF.
        stream.writeText (text, false, false, "\r\n");
        stream.flush();

        // A write or flush error returns here with the stream's reason, and the target is left
        // untouched.
        if (stream.getStatus().failed())
            return stream.getStatus();
    }

    // This call gives no system reason, so the failure carries a fixed message.
    if (! temporary.overwriteTargetFileWithTemporary())
        return juce::Result::fail ("The file could not be replaced");

    return juce::Result::ok();
}
} // namespace

InstallerView::InstallerView (bool startWork)
{
    // Changing the size from zero calls resized() at once, which places every member even before
    // it is added.
    setSize (650, 570);

    headerLabel.setText ("ONDREL", juce::dontSendNotification);
    headerLabel.setFont (juce::Font (24.0f, juce::Font::bold));
    titleLabel.setText ("Maravel / Installer & updater", juce::dontSendNotification);
    titleLabel.setFont (juce::Font (20.0f));
    descriptionLabel.setText ("Installs Maravel and Tessaly. Save your session and quit audio apps before installing."
                              " Your presets stay where they are.",
                              juce::dontSendNotification);
    descriptionLabel.setColour (juce::Label::textColourId, descriptionText);
    descriptionLabel.setMinimumHorizontalScale (1.0f);
    descriptionLabel.setJustificationType (juce::Justification::topLeft);
    installedLabel.setText ("Choose Free or Premium", juce::dontSendNotification);
    statusLabel.setJustificationType (juce::Justification::topLeft);
    statusLabel.setMinimumHorizontalScale (1.0f);
    statusLabel.setText ("Checking for an approved release...", juce::dontSendNotification);

    editionBox.addItem ("Free", 1);
    editionBox.addItem ("Premium", 2);
    // No notification, so the initial selection starts no lookup; the startup check asks for Free
    // itself.
    editionBox.setSelectedId (1, juce::dontSendNotification);

    for (auto* child : std::initializer_list<juce::Component*> { &headerLabel,
                                                                 &titleLabel,
                                                                 &descriptionLabel,
                                                                 &installedLabel,
                                                                 &statusLabel,
                                                                 &editionBox,
                                                                 &checkButton,
                                                                 &installButton,
                                                                 &saveLogButton })
        addAndMakeVisible (child);

    // Added hidden: showDownloadFraction() and showRemoveButton() make them visible.
    addChildComponent (downloadBar);
    addChildComponent (cancelButton);
    cancelButton.onClick = [this] { cancelDownload(); };
    addChildComponent (removeButton);

    editionBox.onChange = [this] { lookup(); };
    checkButton.onClick = [this] { lookup(); };
    installButton.onClick = [this] { installAction(); };
    removeButton.onClick = [this] { removeAction(); };

    // The save dialog outlives a click; its callback may come after the view has gone.
    saveLogButton.onClick = [view = juce::Component::SafePointer<InstallerView> (this)]
    {
        if (view != nullptr)
            view->saveLog();
    };

    // Status text reaches the label up to about 125 ms after it was set.
    startTimerHz (8);

    // The preview passes false, so no worker starts and the snapshot shows the initial state.
    if (startWork)
        task ([this] { startupCheck(); });
}

InstallerView::~InstallerView()
{
    // Stopped first so no tick can call completeTask() while members are being destroyed.
    stopTimer();

    // The worker captures this, so it must end before the members it touches go.
    if (worker.joinable())
        worker.join();

    chooser.reset();
    release.reset();
}

// The lock spans both log appends, so lines from different threads keep one order in the memory
// log and the log file. Only the latest status is kept: a second message before the next tick
// replaces the first.
void InstallerView::message (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (textMutex);
    const auto line = timeStamp (juce::Time::getCurrentTime()) + "  " + text;
    log += (line + "\n").toStdString();
    const auto logFileNotice = qv::appendToInstallerLog (line);
    // A non-empty notice from the log file becomes a second status line.
    pendingStatus = logFileNotice.isEmpty() ? text : text + "\n" + logFileNotice;
}

juce::String InstallerView::timeStamp (juce::Time time)
{
    // The same stamp as the log file's lines.
    return qv::logTimeStamp (time);
}

void InstallerView::paint (juce::Graphics& g)
{
    g.fillAll (background);
    g.setColour (separator);
    // From x 28 to 622, the same margins as the labels (28 + 594).
    g.drawHorizontalLine (108, 28.0f, 622.0f);
}

void InstallerView::paintOverChildren (juce::Graphics& g)
{
    // Drawn after the children so the outline lies over the focused control.
    keyboard.paintOutline (g);
}

void InstallerView::focusGained (FocusChangeType)
{
    keyboard.viewFocused();
}

void InstallerView::logOnly (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (textMutex);
    const auto line = timeStamp (juce::Time::getCurrentTime()) + "  " + text;
    log += (line + "\n").toStdString();
    qv::appendToInstallerLog (line);
}

void InstallerView::showOnly (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (textMutex);
    pendingStatus = text;
}

void InstallerView::resized()
{
    // Fixed places: the window cannot be resized, and the preview must show
    // exactly what the window shows.
    headerLabel.setBounds (28, 22, 580, 32);
    titleLabel.setBounds (28, 62, 590, 30);
    descriptionLabel.setBounds (28, 125, 594, 65);
    editionBox.setBounds (28, 205, 220, 34);
    installedLabel.setBounds (265, 205, 355, 34);
    checkButton.setBounds (28, 345, 230, 40);
    installButton.setBounds (274, 345, 348, 40);
    statusLabel.setBounds (28, 407, 594, 90);
    saveLogButton.setBounds (28, 514, 210, 30);
    downloadBar.setBounds (28, 289, 474, 6);
    cancelButton.setBounds (522, 277, 100, 30);
    removeButton.setBounds (412, 514, 210, 30);
}

void InstallerView::timerCallback()
{
    juce::String status;
    // For three seconds after refuseClose(), the pending text stays queued so the refusal remains
    // readable; a finished task ends the hold early so its last message shows.
    const auto holdRefusal = juce::Time::getMillisecondCounter() < refusalShownUntil && ! done;

    if (! holdRefusal)
    {
        const std::lock_guard<std::mutex> lock (textMutex);
        // Swapping empties pendingStatus, so a tick with nothing new leaves the label unchanged.
        std::swap (status, pendingStatus);
    }

    if (status.isNotEmpty())
        statusLabel.setText (status, juce::dontSendNotification);

    showDownloadFraction();

    // Exchanging clears done, so each task is completed once.
    if (done.exchange (false))
        completeTask();
}

void InstallerView::completeTask()
{
    // The body has ended, so this join is short; it also makes everything the
    // worker wrote (release) visible here.
    if (worker.joinable())
        worker.join();

    // Cleared before the controls return, so a click handled right after this finds the view idle.
    busy.exchange (false);
    enableWorkingControls (true);
    keyboard.taskCompleted();

    // A download that failed part-way leaves its last fraction behind.
    downloadFraction = -1.0;
    showDownloadFraction();

    const auto installed = qv::installedVersion (editionBox.getText());
    installedLabel.setText (installed.isNotEmpty() ? "Installed: " + installed : juce::String ("Not yet managed by this installer"),
                            juce::dontSendNotification);

    // With installed "1.2" and a release version of "1.2", the button reads "Repair installation".
    if (release.has_value())
        installButton.setButtonText (installed == release->version ? "Repair installation" : "Install / Update");

    showRemoveButton (installed.isNotEmpty());
}

void InstallerView::enableWorkingControls (bool enabled)
{
    checkButton.setEnabled (enabled);
    editionBox.setEnabled (enabled);
    installButton.setEnabled (enabled && release.has_value());
    removeButton.setEnabled (enabled);
}

void InstallerView::startupCheck()
{
    message ("Checking for updates...");

    const auto recovered = qv::startupRecovery();

    if (recovered.isNotEmpty())
        message (recovered);

    release = qv::checkRelease ("Free");
    // The status shows the available release, unless showOnly() below replaces it.
    message ("Available: " + release->version + " / Free.");

    // The status keeps saying how recovery went, on a second line.
    if (recovered.isNotEmpty())
        showOnly ("Available: " + release->version + " / Free.\n" + recovered);
}

void InstallerView::lookup()
{
    // Only code can ask while busy, and the running worker may be writing
    // release: leave it alone and drop the request, as task would.
    if (busy)
        return;

    // Forgotten before the task, so a failed lookup leaves no stale release to install.
    release.reset();
    const auto edition = editionBox.getText();

    // The edition is captured now, so changing the box while the worker runs does not change what
    // it asks for.
    task ([this, edition]
          {
              message ("Checking the signed release feed...");
              auto found = qv::checkRelease (edition);
              const auto installed = qv::installedVersion (edition);
              // Assigned only after both calls; the message thread reads release only after
              // completeTask() joins.
              release = std::move (found);
              message ("Available: " + release->version + " / " + edition
                       + (installed.isEmpty() ? juce::String (". Ready to install.") : ". Installed by this installer: " + installed + "."));
          });
}

void InstallerView::installAction()
{
    if (busy || ! release.has_value())
        return;

    // Cleared so a cancel from an earlier download does not stop this one.
    cancelRequested = false;

    // A copy, so the worker never reads release while a lookup could replace it.
    task ([this, chosen = *release]
          {
              message ("Checking running audio apps...");

              // The log gets the download's tenths; the status line every chunk.
              qv::DownloadHooks hooks;
              hooks.bytesReceived = [this] (juce::int64 received, juce::int64 expected) { downloadReceived (received, expected); };
              hooks.downloading = [this] (bool running) { downloading = running; };
              hooks.cancel = &cancelRequested;
              hooks.record = [this] (const juce::String& text) { logOnly (text); };

              // runInstall's returned text becomes the task's last status line.
              message (qv::runInstall (chosen, [this] (const juce::String& text) { message (text); }, hooks));
          });
}

void InstallerView::removeAction()
{
    if (busy)
        return;

    const auto edition = editionBox.getText();

    // The callback runs after the dialog closes; removeEdition's task is dropped if another task
    // started meanwhile.
    confirmRemoval (*this, qv::removalQuestion (edition), [this, edition] { removeEdition (edition); });
}

void InstallerView::removeEdition (const juce::String& edition)
{
    task ([this, edition]
          {
              message ("Checking running audio apps...");
              message (qv::runUninstall (edition, [this] (const juce::String& text) { message (text); }));
          });
}

void InstallerView::showRemoveButton (bool installed)
{
    // With Premium selected, this reads "Remove Maravel Premium".
    removeButton.setButtonText ("Remove Maravel " + editionBox.getText());
    removeButton.setVisible (installed);
}

void InstallerView::downloadReceived (juce::int64 received, juce::int64 expected)
{
    // 500 of 2000 bytes gives 0.25; 2000 of 2000, or an unknown size of 0, gives -1 and hides the
    // bar.
    downloadFraction = expected > 0 && received < expected ? (double) received / (double) expected : -1.0;

    const std::lock_guard<std::mutex> lock (textMutex);
    // Replaces the pending status directly, without a log line, so each chunk updates the text.
    pendingStatus = qv::downloadProgressText (received, expected);
}

bool InstallerView::cancelDownload()
{
    // False tells the caller there was nothing to cancel.
    if (! downloading)
        return false;

    cancelRequested = true;
    return true;
}

void InstallerView::refuseClose()
{
    statusLabel.setText (downloading ? "Cancel the download first (Escape)." : "Wait until the install finishes.", juce::dontSendNotification);
    // Read by timerCallback() to hold pending status text back for these 3000 ms.
    refusalShownUntil = juce::Time::getMillisecondCounter() + 3000;
}

void InstallerView::showDownloadFraction()
{
    // Loaded once so the fraction and the bar's visibility agree.
    const auto fraction = downloadFraction.load();

    if (fraction >= 0.0)
        downloadBar.setFraction (fraction);

    downloadBar.setVisible (fraction >= 0.0);

    // Acting only on a change offers the focus once, when Cancel appears, not on every tick.
    if (cancelButton.isVisible() != downloading)
    {
        cancelButton.setVisible (downloading);

        if (downloading)
            keyboard.offerFocus (cancelButton);
    }
}

void InstallerView::saveLog()
{
    // Resetting the chooser before replacing it closes a dialog that is still open.
    chooser.reset(); // closes a dialog left from an earlier request
    chooser = askWhereToSaveLog (*this, [this] (const juce::File& file) { saveLogTo (file); });
}

void InstallerView::saveLogTo (const juce::File& file)
{
    // A cancelled dialog hands over the empty file.
    if (file == juce::File())
        return;

    juce::Result written = juce::Result::ok();

    {
        // Held while writing, so a worker's next message waits and the file
        // holds the log as one consistent text.
        const std::lock_guard<std::mutex> lock (textMutex);
        // The log's bytes are UTF-8 and decoded as such; the version line repeats the
        // application's "0.1.1".
        written = replaceWithText (file,
                                   "Ondrel Installer 0.1.1\n" + juce::SystemStats::getOperatingSystemName() + "\n"
                                       + juce::String::fromUTF8 (log.data(), (int) log.size()));
    }

    if (written.wasOk())
        message ("Log saved to " + file.getFullPathName());
    else
        message ("Cannot save the installer log to " + file.getFullPathName() + ".\n" + written.getErrorMessage() + ".");
}
