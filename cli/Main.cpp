// ondrel-update: the installer's engine on the command line, for scripts,
// management tools and machines without a display.
//
//   ondrel-update status [--json]
//   ondrel-update check [Free|Premium] [--json]
//   ondrel-update install [Free|Premium] [--repair]
//   ondrel-update recover
//   ondrel-update uninstall [Free|Premium]
//   ondrel-update --version
//
// Progress and results go to standard output, one line each, as they come;
// a refusal or failure goes to standard error as the engine words it. Exit
// status: 0 done, 1 refused or failed (output that could not be written
// included), 2 usage error, 100 from check when an install would change
// something. SIGINT or SIGTERM during an install cancels its download, or
// waits for its transaction to finish, and exits with 130 or 143. check,
// install, recover and uninstall append what they print, and what the
// install did, to the account's installer log.

#include <core/Core.h>
#include <platform/Platform.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <signal.h>
#include <string>
#include <strings.h>
#include <vector>

#if JUCE_MODULE_AVAILABLE_juce_gui_basics || JUCE_MODULE_AVAILABLE_juce_graphics
 #error "ondrel-update is built from the engine alone, without JUCE's GUI modules."
#endif

namespace
{
constexpr const char* usageLine = "usage: ondrel-update status [--json] | check [Free|Premium] [--json] | install [Free|Premium] | recover | uninstall [Free|Premium] | --version | --help";
constexpr const char* repairOption = "--repair";
constexpr const char* jsonOption = "--json";

#ifndef ONDREL_VERSION
 #define ONDREL_VERSION "0.1.1"
#endif

// check's status when an install would change something, as dnf check-update
// says an update waits.
constexpr int updateAvailable = 100;

#if JUCE_MAC
 #define LOG_PLACE "~/Library/Logs/Ondrel/Installer.log"
#else
 #define LOG_PLACE "$XDG_STATE_HOME/ondrel/installer.log (~/.local/state/ondrel/installer.log without it)"
#endif

constexpr const char* help =
    "\n"
    "  status                  the installed version of each edition, whether an\n"
    "                          interrupted install is waiting for recovery, and any\n"
    "                          download waiting to be resumed\n"
    "  check [Free|Premium]    the edition's current release on the update service,\n"
    "                          verified (Free unless named), against the installed one\n"
    "  install [Free|Premium]  settles an interrupted install unless an audio app runs,\n"
    "                          then installs or updates the edition (Free unless named);\n"
    "                          the release already installed is left as it is\n"
    "  install ... --repair    installs the release even when it is already installed\n"
    "  recover                 settles an interrupted install\n"
    "  uninstall [Free|Premium]\n"
    "                          removes the edition this installer installed (Free\n"
    "                          unless named) and the shared Tessaly unless the other\n"
    "                          edition is installed; presets stay. An edition this\n"
    "                          installer did not install counts as removed\n"
    "  status --json, check ... --json\n"
    "                          one JSON object instead: per edition \"installed\" and\n"
    "                          \"available\" (null when unknown), \"waitingDownloadBytes\",\n"
    "                          \"downloadReady\" (the whole package kept) and \"failure\"\n"
    "                          (a failure's message, or null)\n"
    "  --version               the program's name and version\n"
    "\n"
    "Progress and results go to standard output, one line each; a refusal or failure\n"
    "goes to standard error. Exit status: 0 done, 1 refused or failed (output that\n"
    "could not be written included), 2 usage error. check exits 0 when the edition\n"
    "is up to date and 100 when an install would change something (an update, or\n"
    "the edition not yet installed), as dnf check-update does.\n"
    "check, install, recover and uninstall append their lines, time-stamped, and\n"
    "what each install did (service, release, package hash and size, resumed\n"
    "download, destinations) to the installer log, the one the window writes too:\n"
    LOG_PLACE "\n"
    "(past 1 MiB it moves to the same name with \".1\" added, and a new one starts).\n"
    "Interrupted (SIGINT, SIGTERM) during an install, the download stops and keeps its\n"
    "bytes for the next try, or the install finishes first; exit status 130 or 143.\n";

const char* const editions[] = { "Free", "Premium" };

// The error of the first write to standard output that failed, or 0. Once a
// write has failed the stream writes nothing more, and the command ends with
// status 1 however it went.
int outputError = 0;

// Notes a failed write to standard output, keeping the first error.
void noteOutputFailure()
{
    if (! std::cout && outputError == 0)
        outputError = errno != 0 ? errno : EIO;
}

// Whether this command keeps its lines in the installer log.
bool logging = false;

// Appends to the installer log, time-stamped as the window's lines are. A log
// that cannot be written stops nothing; it is said once, on standard error.
void logLine (const juce::String& text)
{
    if (! logging)
        return;

    const auto notice = qv::appendToInstallerLog (qv::logTimeStamp (juce::Time::getCurrentTime()) + "  " + text);

    if (notice.isNotEmpty())
        std::cerr << notice << std::endl;
}

// Every line of a text that may hold several ("\n" or CR LF).
void logLines (const juce::String& text)
{
    for (const auto& line : juce::StringArray::fromLines (text))
        logLine (line);
}

// Flushed line by line, so whatever reads a pipe sees each step as it happens.
void say (const juce::String& text)
{
    errno = 0;
    std::cout << text << std::endl;
    noteOutputFailure();
    logLines (text);
}

// A refusal or failure: standard error and the log.
void complain (const juce::String& text)
{
    std::cerr << text << std::endl;
    logLines (text);
}

// The command's status, or 1 when its output could not all be written (a
// full disk, a closed standard output), which is then said on standard error.
int finish (int status)
{
    errno = 0;
    std::cout << std::flush;
    noteOutputFailure();

    if (outputError == 0)
        return status;

    std::cerr << "ondrel-update: cannot write standard output: " << std::strerror (outputError) << std::endl;
    return 1;
}

int usageError (const std::string& reason)
{
    std::cerr << "ondrel-update: " << reason << "\n" << usageLine << std::endl;
    return 2;
}

// One edition's facts for --json: "available" and "failure" stay null
// unless given.
nlohmann::ordered_json editionFacts (const juce::String& edition)
{
    const auto installed = qv::installedVersion (edition);
    const auto waiting = qv::waitingDownload (edition);

    auto facts = nlohmann::ordered_json::object();
    facts["installed"] = installed.isNotEmpty() ? nlohmann::ordered_json (installed.toStdString()) : nlohmann::ordered_json();
    facts["available"] = nullptr;
    facts["waitingDownloadBytes"] = waiting ? waiting->bytes : 0;
    facts["downloadReady"] = waiting && waiting->complete;
    facts["failure"] = nullptr;
    return facts;
}

// The object as one line on standard output.
void sayJson (const nlohmann::ordered_json& object)
{
    errno = 0;
    std::cout << object.dump (-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
    noteOutputFailure();
}

int status (bool asJson)
{
    const auto pending = qv::recoveryPending (qv::stateDirectory());

    if (asJson)
    {
        auto answer = nlohmann::ordered_json::object();
        for (const auto& edition : editions)
            answer["editions"][edition] = editionFacts (edition);
        answer["interruptedInstall"] = pending;
        sayJson (answer);
        return 0;
    }

    for (const auto& edition : editions)
    {
        const auto installed = qv::installedVersion (edition);
        say (juce::String (edition) + ": " + (installed.isNotEmpty() ? installed : juce::String ("Not yet managed by this installer")));
    }

    say (pending ? "Interrupted install: waiting for recovery" : "Interrupted install: none");

    // Bytes of a cut or cancelled download, which the next install of that
    // release resumes, or a whole package it installs without a download.
    for (const auto& edition : editions)
    {
        if (const auto waiting = qv::waitingDownload (edition))
        {
            const auto size = juce::String ((double) waiting->bytes / 1048576.0, 1) + " MB";
            say (waiting->complete ? "Download ready to install: " + juce::String (edition) + " " + waiting->version + ", " + size
                                   : "Download waiting to resume: " + juce::String (edition) + " " + waiting->version + ", " + size + " kept");
        }
    }

    return 0;
}

// 0 when the edition is up to date, updateAvailable when an install would
// change something; a failure with --json still prints the object, its
// message under "failure", and then fails as always.
int check (const juce::String& edition, bool asJson)
{
    auto facts = editionFacts (edition);

    const auto sayAnswer = [&] (bool newer)
    {
        auto answer = nlohmann::ordered_json::object();
        answer["editions"][edition.toStdString()] = facts;
        answer["updateAvailable"] = newer;
        sayJson (answer);
    };

    try
    {
        const auto release = qv::checkRelease (edition);
        const auto installed = qv::installedVersion (edition);
        const auto newer = installed.isEmpty() || qv::compareVersions (release.version, installed) > 0;

        if (asJson)
        {
            // Looked at again: the check may have dropped an older release's bytes.
            facts = editionFacts (edition);
            facts["available"] = release.version.toStdString();
            sayAnswer (newer);
        }
        else if (installed.isEmpty())
            say ("Available: " + release.version + " / " + edition + ".");
        else if (newer)
            say ("Available: " + release.version + " / " + edition + " (installed: " + installed + ").");
        else
            say ("Up to date: " + edition + " " + installed + ".");

        return newer ? updateAvailable : 0;
    }
    catch (const std::exception& failure)
    {
        if (asJson)
        {
            facts["failure"] = failure.what();
            sayAnswer (false);
        }
        throw;
    }
}

// SIGINT or SIGTERM during an install: the download stops (its bytes kept for
// the next try); once the transaction has begun it runs to its end first.
qv::CancelFlag cancelRequested { false };
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void requestStop (int signal)
{
    stopSignal = signal;
    cancelRequested = true;
}

// The shell's status for a process ended by the signal: 130 for SIGINT, 143
// for SIGTERM.
int stoppedStatus()
{
    return 128 + (int) stopSignal;
}

// The window's startup check for the edition, then its install action. The
// release already installed is installed again only when asked to repair.
int install (const juce::String& edition, bool repair)
{
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset (&action.sa_mask);
    ::sigaction (SIGINT, &action, nullptr);
    ::sigaction (SIGTERM, &action, nullptr);

    say ("Checking for updates...");
    const auto recovered = qv::startupRecovery();

    if (recovered.isNotEmpty())
        say (recovered);

    const auto release = qv::checkRelease (edition);
    say ("Available: " + release.version + " / " + edition + ".");

    if (! repair && qv::installedVersion (edition) == release.version)
    {
        say ("Maravel " + edition + " " + release.version + " is already installed.");
        return 0;
    }

    say ("Checking running audio apps...");

    qv::DownloadHooks hooks;
    hooks.cancel = &cancelRequested;
    hooks.record = logLines;

    try
    {
        say (qv::runInstall (release, [] (const juce::String& text) { say (text); }, hooks));
    }
    catch (const qv::Cancelled& cancelled)
    {
        std::cout << std::flush;
        complain (cancelled.what());
        return stopSignal != 0 ? stoppedStatus() : 1;
    }

    return stopSignal != 0 ? stoppedStatus() : 0;
}

int recover()
{
    const auto state = qv::stateDirectory();

    if (! qv::recoveryPending (state))
    {
        say ("No interrupted install to recover.");
        return 0;
    }

    // Recovery moves bundles that a running host may have loaded.
    qv::requireNoAudioHostRunning();
    const auto recovered = qv::recover (state, qv::destinations());
    say (recovered.isNotEmpty() ? recovered : juce::String ("No interrupted install to recover."));
    return 0;
}

// Removes the edition's bundles and receipt; an edition this installer did
// not install is already gone, so that ends well too.
int uninstall (const juce::String& edition)
{
    juce::StringArray folders;
    for (const auto& [format, folder] : qv::destinations())
        folders.add (format + " " + folder.getFullPathName());
    logLine ("Destinations: " + folders.joinIntoString (", "));

    say ("Checking running audio apps...");
    say (qv::runUninstall (edition, [] (const juce::String& text) { say (text); }));
    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
    // A reader that goes away (a script piping into head) must not kill an
    // install half-way: writes to it fail quietly instead.
    std::signal (SIGPIPE, SIG_IGN);

    // Compared as bytes: no JUCE string sees an argument, which need not be
    // well-formed UTF-8.
    std::vector<std::string> args (argv + 1, argv + argc);

    for (const auto& arg : args)
    {
        if (arg == "--help" || arg == "-h")
        {
            errno = 0;
            std::cout << usageLine << "\n" << help << std::flush;
            noteOutputFailure();
            return finish (0);
        }
    }

    if (std::find (args.begin(), args.end(), "--version") != args.end())
    {
        say ("ondrel-update " ONDREL_VERSION);
        return finish (0);
    }

    if (args.empty())
        return usageError ("no command given");

    const auto command = args[0];

    // "--repair" may come anywhere after "install"; it is taken out before the
    // edition is looked for.
    const auto repairs = std::count (args.begin() + 1, args.end(), std::string (repairOption));

    if (command == "install" && repairs > 0)
    {
        if (repairs > 1)
            return usageError ("unexpected argument \"" + std::string (repairOption) + "\"");

        args.erase (std::find (args.begin() + 1, args.end(), std::string (repairOption)));
    }

    // "--json" likewise, after "status" or "check".
    const auto jsons = std::count (args.begin() + 1, args.end(), std::string (jsonOption));

    if ((command == "status" || command == "check") && jsons > 0)
    {
        if (jsons > 1)
            return usageError ("unexpected argument \"" + std::string (jsonOption) + "\"");

        args.erase (std::find (args.begin() + 1, args.end(), std::string (jsonOption)));
    }

    const auto withEdition = command == "check" || command == "install" || command == "uninstall";

    if (command != "status" && command != "recover" && ! withEdition)
        return usageError ("unknown command \"" + command + "\"");

    if (args.size() > (withEdition ? 2u : 1u))
        return usageError ("unexpected argument \"" + args[withEdition ? 2 : 1] + "\"");

    // An edition as named in any case: "premium" is Premium.
    juce::String edition ("Free");

    if (args.size() == 2)
    {
        const auto named = std::find_if (std::begin (editions), std::end (editions),
                                         [&] (const char* name) { return ::strcasecmp (name, args[1].c_str()) == 0; });
        if (named == std::end (editions))
            return usageError ("unknown edition \"" + args[1] + "\"");
        edition = *named;
    }

    // What changes or asks the service is kept in the log, its command first.
    logging = command != "status";
    logLine ("ondrel-update " + juce::String (command) + (withEdition ? " " + edition : juce::String()) + (repairs > 0 ? " --repair" : ""));

    try
    {
        if (command == "status")
            return finish (status (jsons > 0));
        if (command == "check")
            return finish (check (edition, jsons > 0));
        if (command == "install")
            return finish (install (edition, repairs > 0));
        if (command == "uninstall")
            return finish (uninstall (edition));
        return finish (recover());
    }
    catch (const qv::FileFailure& failure)
    {
        // The folder and the reason, then the full path, its length and the
        // error, as the window's log has them.
        finish (1);
        complain (juce::String::fromUTF8 (failure.what()) + "\n" + failure.details().replace ("\r\n", "\n"));
        return 1;
    }
    catch (const std::exception& failure)
    {
        finish (1);
        complain (juce::String::fromUTF8 (failure.what()));
        return 1;
    }
}
