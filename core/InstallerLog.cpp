// The account's installer log file, appended by the window and ondrel-update
// alike, so that what an install did outlives the window that ran it.

#include "Internal.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv
{
namespace
{
    constexpr juce::int64 largestLog = 1048576;

    // The home folder as "~", as the folder lines of refusals show it.
    juce::String shownPath (const juce::File& file)
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        return file.isAChildOf (home) ? "~/" + file.getRelativePathFrom (home) : file.getFullPathName();
    }

    juce::String reasonOf (int errorNumber)
    {
        const juce::String reason (std::error_code (errorNumber != 0 ? errorNumber : EIO, std::generic_category()).message());
        return reason.substring (0, 1).toLowerCase() + reason.substring (1);
    }

    // Creates the missing folders above the log, each private to the account
    // as the XDG base directories ask.
    bool createPrivateFolder (const juce::File& folder)
    {
        if (folder.isDirectory())
            return true;

        if (folder.getParentDirectory() == folder || ! createPrivateFolder (folder.getParentDirectory()))
            return false;

        return ::mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0 || errno == EEXIST;
    }

    // One line, appended whole. The file is never followed through a link
    // planted in its place.
    bool appendLine (const juce::File& file, const juce::String& line)
    {
        if (! createPrivateFolder (file.getParentDirectory()))
            return false;

        const auto path = file.getFullPathName();
        const std::string text = (line + "\n").toStdString();
        struct stat status;

        // Past the bound, the file becomes the one older file kept.
        if (::lstat (path.toRawUTF8(), &status) == 0 && S_ISREG (status.st_mode)
            && status.st_size + (off_t) text.size() > (off_t) largestLog)
            ::rename (path.toRawUTF8(), (path + ".1").toRawUTF8());

        const int descriptor = ::open (path.toRawUTF8(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0)
            return false;

        const auto written = ::write (descriptor, text.data(), text.size());
        const auto writeError = errno;
        ::close (descriptor);
        errno = writeError;
        return written == (ssize_t) text.size();
    }

    std::mutex logMutex;
    bool failureSaid = false;
} // namespace

juce::File installerLogFile()
{
#if JUCE_MAC
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Ondrel/Installer.log");
#else
    // A relative XDG_STATE_HOME is invalid and ignored, as the XDG base
    // directory rules say.
    const auto* configured = std::getenv ("XDG_STATE_HOME");
    const auto stateHome = configured != nullptr && juce::File::isAbsolutePath (juce::String::fromUTF8 (configured))
                               ? juce::File (juce::String::fromUTF8 (configured))
                               : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state");
    return stateHome.getChildFile ("ondrel/installer.log");
#endif
}

juce::String logTimeStamp (juce::Time time)
{
    // Built from one localtime_r call rather than juce::Time::toISO8601, which
    // takes the offset of a moment an offset away (so it prints the wrong one
    // for up to an hour after a daylight-saving change) and loses the sign of
    // an offset of less than an hour west of UTC.
    const auto millis = time.toMilliseconds();
    auto seconds = (std::time_t) (millis / 1000);
    auto milliseconds = (int) (millis % 1000);

    if (milliseconds < 0)
    {
        milliseconds += 1000;
        --seconds;
    }

    std::tm local {};
    ::localtime_r (&seconds, &local);

    const auto stamp = juce::String::formatted ("%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                                                local.tm_year + 1900,
                                                local.tm_mon + 1,
                                                local.tm_mday,
                                                local.tm_hour,
                                                local.tm_min,
                                                local.tm_sec,
                                                milliseconds);

    const auto offsetMinutes = (int) (local.tm_gmtoff / 60);

    if (offsetMinutes == 0)
        return stamp + "Z";

    return stamp + juce::String::formatted ("%c%02d:%02d",
                                            offsetMinutes < 0 ? '-' : '+',
                                            std::abs (offsetMinutes) / 60,
                                            std::abs (offsetMinutes) % 60);
}

juce::String appendToInstallerLog (const juce::String& line)
{
    const std::lock_guard<std::mutex> lock (logMutex);
    const auto file = installerLogFile();

    if (appendLine (file, line) || failureSaid)
        return {};

    failureSaid = true;
    return "Cannot write the installer log (" + shownPath (file) + ": " + reasonOf (errno) + "); going on without it.";
}
} // namespace qv
