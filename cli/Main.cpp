// ondrel-update: the installer's engine on the command line, for scripts,
// management tools and machines without a display.
//
//   ondrel-update status
//   ondrel-update check [Free|Premium]
//   ondrel-update install [Free|Premium]
//   ondrel-update recover
//   ondrel-update uninstall [Free|Premium]
//
// Progress and results go to standard output, one line each, as they come;
// a refusal or failure goes to standard error as the engine words it. Exit
// status: 0 done, 1 refused or failed, 2 usage error.

#include <core/Core.h>
#include <platform/Platform.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <strings.h>
#include <vector>

#if JUCE_MODULE_AVAILABLE_juce_gui_basics || JUCE_MODULE_AVAILABLE_juce_graphics
 #error "ondrel-update is built from the engine alone, without JUCE's GUI modules."
#endif

namespace
{
constexpr const char* usageLine = "usage: ondrel-update status | check [Free|Premium] | install [Free|Premium] | recover | uninstall [Free|Premium] | --help";

constexpr const char* help =
    "\n"
    "  status                  the installed version of each edition, and whether an\n"
    "                          interrupted install is waiting for recovery\n"
    "  check [Free|Premium]    the edition's current release on the update service,\n"
    "                          verified (Free unless named)\n"
    "  install [Free|Premium]  settles an interrupted install unless an audio app runs,\n"
    "                          then installs or updates the edition (Free unless named)\n"
    "  recover                 settles an interrupted install\n"
    "  uninstall [Free|Premium]\n"
    "                          removes the edition this installer installed (Free\n"
    "                          unless named) and the shared Tessaly unless the other\n"
    "                          edition is installed; presets stay. An edition this\n"
    "                          installer did not install counts as removed\n"
    "\n"
    "Progress and results go to standard output, one line each; a refusal or failure\n"
    "goes to standard error. Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

const char* const editions[] = { "Free", "Premium" };

// Flushed line by line, so whatever reads a pipe sees each step as it happens.
void say (const juce::String& text)
{
    std::cout << text << std::endl;
}

int usageError (const std::string& reason)
{
    std::cerr << "ondrel-update: " << reason << "\n" << usageLine << std::endl;
    return 2;
}

int status()
{
    for (const auto& edition : editions)
    {
        const auto installed = qv::installedVersion (edition);
        say (juce::String (edition) + ": " + (installed.isNotEmpty() ? installed : juce::String ("Not yet managed by this installer")));
    }

    say (qv::recoveryPending (qv::stateDirectory()) ? "Interrupted install: waiting for recovery"
                                                    : "Interrupted install: none");
    return 0;
}

int check (const juce::String& edition)
{
    const auto release = qv::checkRelease (edition);
    say ("Available: " + release.version + " / " + edition + ".");
    return 0;
}

// The window's startup check for the edition, then its install action.
int install (const juce::String& edition)
{
    say ("Checking for updates...");
    qv::startupRecovery();

    const auto release = qv::checkRelease (edition);
    say ("Available: " + release.version + " / " + edition + ".");

    say ("Checking running audio apps...");
    say (qv::runInstall (release, [] (const juce::String& text) { say (text); }));
    return 0;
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
    qv::recover (state, qv::destinations());
    say ("Interrupted install recovered.");
    return 0;
}

// Removes the edition's bundles and receipt; an edition this installer did
// not install is already gone, so that ends well too.
int uninstall (const juce::String& edition)
{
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
    const std::vector<std::string> args (argv + 1, argv + argc);

    for (const auto& arg : args)
    {
        if (arg == "--help" || arg == "-h")
        {
            std::cout << usageLine << "\n" << help << std::flush;
            return 0;
        }
    }

    if (args.empty())
        return usageError ("no command given");

    const auto& command = args[0];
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

    try
    {
        if (command == "status")
            return status();
        if (command == "check")
            return check (edition);
        if (command == "install")
            return install (edition);
        if (command == "uninstall")
            return uninstall (edition);
        return recover();
    }
    catch (const std::exception& failure)
    {
        std::cout << std::flush;
        std::cerr << failure.what() << std::endl;
        return 1;
    }
}
