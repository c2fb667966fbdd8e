/*
 * Drives the built release tool as a real child process for the tool tests. `run` starts it
 * through juce::ChildProcess, reads all of its output and then takes the exit code. The other free
 * helpers build argument lists, make sample bundles and packages, and read files and downloads
 * back as byte strings. Service starts the tool's serve command with posix_spawn and sends its
 * stdout and stderr into one pipe, which it keeps open. It takes the first printed line as the
 * service's announcement, and stop kills and reaps the child before draining what is left in the
 * pipe. connectFrom and answerOn open raw TCP connections to the test port and read until the peer
 * closes.
 */
#include "ReleaseTool.h"

#include <csignal>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment explicitly; passing environ lets the service see the same
// variables as the test.
extern char** environ;

namespace release_tool
{
using testing_support::TemporaryFolder;

// Both paths are fixed at compile time from the build and source directory macros, so the tests
// run the freshly built binary and read the checked-in development key.
const juce::File tool { ONDREL_BINARY_DIR "/bin/ondrel-release" };
const juce::File developmentSecret { ONDREL_SOURCE_DIR "/tests/fixtures/development-release-key.secret" };

// The tool's path is prepended, so callers pass only the subcommand and its options. streams
// chooses whether stdout, stderr or both end up in output. If the process cannot start, a default
// Run is returned, with empty output and exitCode -1. All output is read before waiting, and the
// wait is capped at 60 seconds.
Run run (juce::StringArray arguments, int streams)
{
    arguments.insert (0, tool.getFullPathName());
    juce::ChildProcess process;
    if (! process.start (arguments, streams))
        return {};

    Run result;
    result.output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (60000);
    result.exitCode = (int) process.getExitCode();
    return result;
}

// The file name maker.key matches Service::secret(). Mode 0600 makes the tool treat the file as a
// private key, without the group-readable warning. A failed chmod is only recorded as a test
// failure, and the file is still returned.
juce::File privateSecret (const TemporaryFolder& folder)
{
    const auto secret = folder.child ("maker.key");
    testing_support::writeText (secret, developmentSecret.loadFileAsString());
    EXPECT_EQ (::chmod (secret.getFullPathName().toRawUTF8(), 0600), 0);
    return secret;
}

// Loads raw bytes rather than text, so packages and keys can be compared byte for byte, including
// NUL bytes.
std::string contentOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return { static_cast<const char*> (bytes.getData()), bytes.getSize() };
}

// Only version, edition and platform are set. The second and fifth fields of qv::Release stay
// default-constructed.
qv::Release releaseOf (const juce::String& edition, const juce::String& version, const juce::String& platform)
{
    return { version, {}, edition, platform, {} };
}

juce::StringArray packArguments (const juce::File& bundles, const juce::File& output, const qv::Release& release)
{
    return { "pack", "--edition", release.edition, "--version", release.version, "--platform", release.platform,
             "--bundles", bundles.getFullPathName(), "--output", output.getFullPathName() };
}

// ASSERT inside a void helper returns only from this helper, so the caller keeps running after a
// failed sample. The tool's output is attached to the failure.
void sample (const juce::File& bundles, const qv::Release& release)
{
    const auto made = run ({ "sample", "--edition", release.edition, "--version", release.version, "--platform", release.platform,
                             "--output", bundles.getFullPathName() });
    ASSERT_EQ (made.exitCode, 0) << made.output;
}

// The bundles live in a temporary folder that is deleted when work goes out of scope, so only the
// packed zip remains in releases. The returned path is worked out from release.filename(), so a
// failed pack still returns a path, and that file may not exist.
juce::File publish (const juce::File& releases, const qv::Release& release)
{
    const TemporaryFolder work;
    sample (work.child ("bundles"), release);
    releases.createDirectory();
    const auto packed = run (packArguments (work.child ("bundles"), releases, release));
    EXPECT_EQ (packed.exitCode, 0) << packed.output;
    return releases.getChildFile (release.filename());
}

std::string downloaded (const qv::Release& release)
{
    const auto bytes = qv::download (release, nullptr);
    return { static_cast<const char*> (bytes.getData()), bytes.getSize() };
}

// texts owns the strings, and argv holds pointers into them, so texts must outlive the spawn; argv
// ends with the null pointer that posix_spawn needs. keyFolder is a member, so it is built before
// this body runs, and the key file exists before the child starts.
Service::Service (const juce::File& releases, juce::StringArray extra)
{
    juce::StringArray arguments { tool.getFullPathName(), "serve", "--port", juce::String (TOOLS_TEST_PORT),
                                  "--secret", privateSecret (keyFolder).getFullPathName(), "--releases", releases.getFullPathName() };
    arguments.addArray (extra);

    std::vector<std::string> texts;
    for (const auto& argument : arguments)
        texts.push_back (argument.toStdString());
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    // O_CLOEXEC keeps both original pipe ends out of the child after exec, while the dup2 copies
    // on stdout and stderr stay open in it. If pipe2 fails, process and printed stay -1,
    // listening() is false and the destructor does nothing.
    int pipe[2];
    if (::pipe2 (pipe, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_adddup2 (&actions, pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2 (&actions, pipe[1], STDERR_FILENO);
    // If spawning fails, process becomes -1, so nothing is killed later. The parent closes its
    // write end in either case; otherwise reads on printed would never reach end-of-file after the
    // child exits.
    if (::posix_spawn (&process, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        process = -1;
    ::posix_spawn_file_actions_destroy (&actions);
    ::close (pipe[1]);
    // printed keeps the read end for readLine and stop until the destructor closes it.
    printed = pipe[0];

    // It announces itself in one line once it listens; anything else ends
    // the wait.
    if (process > 0)
        output = readLine();
}

// stop runs first, so the child is killed and reaped before its pipe is closed.
Service::~Service()
{
    stop();
    if (printed >= 0)
        ::close (printed);
}

// Reads one byte at a time, so nothing past the newline is consumed and a later readLine or stop
// still sees it. The result keeps its newline. It is a partial line if the pipe ends early, and
// empty if printed is closed or already at end-of-file. The call blocks until bytes arrive.
std::string Service::readLine()
{
    std::string line;
    char c = 0;
    while (line.find ('\n') == std::string::npos && printed >= 0 && ::read (printed, &c, 1) == 1)
        line += c;
    return line;
}

// SIGKILL and then waitpid reap the child. Setting process to -1 makes a later call, such as the
// destructor's, skip this step. With the child gone, the loop drains the pipe to end-of-file, so a
// second call returns an empty string.
std::string Service::stop()
{
    if (process > 0)
    {
        ::kill (process, SIGKILL);
        ::waitpid (process, nullptr, 0);
        process = -1;
    }

    std::string rest;
    char buffer[4096];
    for (ssize_t count; printed >= 0 && (count = ::read (printed, buffer, sizeof (buffer))) > 0;)
        rest.append (buffer, (size_t) count);
    return rest;
}

// Binding to a chosen 127.x.y.z source before connecting makes each address look like a separate
// client to the service. A zero port in from lets the kernel choose the source port. On any
// failure the descriptor is closed and -1 is returned.
int connectFrom (const char* source)
{
    const auto socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from {}, to {};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton (AF_INET, source, &from.sin_addr);
    to.sin_port = htons (TOOLS_TEST_PORT);
    ::inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);

    if (socket < 0 || ::bind (socket, reinterpret_cast<sockaddr*> (&from), sizeof (from)) != 0
        || ::connect (socket, reinterpret_cast<sockaddr*> (&to), sizeof (to)) != 0)
    {
        ::close (socket);
        return -1;
    }
    return socket;
}

// recv returning 0 (peer closed) or -1 (error) ends the loop, and the bytes received so far are
// returned. The call blocks while the connection stays open and idle. The caller still owns the
// socket.
std::string answerOn (int socket)
{
    std::string answer;
    char buffer[4096];
    for (ssize_t count; (count = ::recv (socket, buffer, sizeof (buffer), 0)) > 0;)
        answer.append (buffer, (size_t) count);
    return answer;
}
} // namespace release_tool
