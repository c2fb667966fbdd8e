/*
 * Implements the engine suites' shared helpers. makeBundle writes tagged sample bundles, and
 * Sandbox places them in staging or plug-in folders. treeOf and Sandbox::observe then capture a
 * byte-exact picture of every folder a transaction may change, so before and after states compare
 * as maps. ChildProgram starts helper programs over pipes, and SeparateFileSystem mounts a private
 * tmpfs to put part of the sandbox on another device.
 */
#include "EngineFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace engine_testing
{
namespace fs = std::filesystem;

qv::Release release (const juce::String& version, const juce::String& edition, const juce::String& platform)
{
    // The digest is "ab" repeated 32 times, which is 64 hex characters. The feed text names
    // edition and version so each release's marker is distinct.
    return { version, juce::String::repeatedString ("ab", 32), edition, platform, "{\"feed\":\"" + edition + " " + version + "\"}" };
}

void makeBundle (const juce::File& bundle, const juce::String& tag)
{
    // A staged copy or backup holds a bundle of the name after its prefix.
    auto name = bundle.getFileNameWithoutExtension();
    // A name starting with ".qv-" loses its first 41 characters (8 for ".qv-old-" plus 33), so any
    // staged or backup prefix must have exactly that length.
    if (name.startsWith (".qv-"))
        name = name.substring ((int) std::strlen (".qv-old-") + 33);

    const auto plist = bundle.getChildFile ("Contents/Info.plist");
    const auto executable = bundle.getChildFile ("Contents/MacOS/" + name);

    testing_support::writeText (plist, "<plist>" + name + " " + tag + "</plist>");
    // Several pages, each naming the bundle and tag, so that a page of one
    // bundle's executable never passes for a page of another's. A NUL byte
    // follows the first line, as in any real executable: a comparison that
    // stops there would take every page after it for equal.
    std::string binary = ("binary of " + name + " " + tag + "\n").toStdString() + '\0';
    // Grows until past 3 × 4096 + 1000 = 13288 bytes, so the executable spans more than three
    // pages.
    for (int line = 0; binary.size() < 3 * 4096 + 1000; ++line)
        binary += ("page data " + juce::String (line) + " of " + name + " " + tag + "\n").toStdString();
    executable.getParentDirectory().createDirectory();
    executable.replaceWithData (binary.data(), binary.size());
    ::chmod (plist.getFullPathName().toRawUTF8(), 0644);
    ::chmod (executable.getFullPathName().toRawUTF8(), 0755);
}

Tree treeOf (const juce::File& folder)
{
    Tree tree;
    const fs::path base (folder.getFullPathName().toStdString());
    std::error_code error;

    // symlink_status does not follow links, so a root that is a link, or missing, gives an empty
    // tree.
    if (! fs::is_directory (fs::symlink_status (base, error)))
        return tree;

    // The error_code overloads end the walk on an error instead of throwing. The iterator does not
    // descend into linked folders.
    for (fs::recursive_directory_iterator item (base, error), end; item != end; item.increment (error))
    {
        const auto& path = item->path();
        const auto relative = fs::relative (path, base).string();
        struct stat status;
        ::lstat (path.c_str(), &status);
        char mode[8];
        // Masks with 07777: permission bits plus setuid, setgid and sticky, written in octal.
        std::snprintf (mode, sizeof (mode), "%o", (unsigned) (status.st_mode & 07777));

        if (S_ISLNK (status.st_mode))
            tree[relative] = "l " + fs::read_symlink (path).string();
        else if (S_ISDIR (status.st_mode))
            tree[relative] = std::string ("d ") + mode;
        else
        {
            // Bytes, NULs included.
            std::ifstream stream (path, std::ios::binary);
            // Reads the whole file into the description, so any byte difference shows up as a
            // mismatch.
            tree[relative] = std::string ("f ") + mode + " " + std::string (std::istreambuf_iterator<char> (stream), {});
        }
    }

    return tree;
}

Sandbox::Sandbox (const juce::File& folder)
    : root (folder)
{
}

void Sandbox::stage (const qv::Release& release, const juce::String& tag) const
{
    // Four bundles in all: the release's bundle and placement names, each in both formats, all
    // with the same tag.
    for (const auto& [format, suffix] : { std::pair<juce::String, juce::String> { "AU", ".component" }, { "VST3", ".vst3" } })
        for (const auto& plugIn : { release.bundle(), release.placement() })
            makeBundle (staging().getChildFile (format).getChildFile (plugIn + suffix), tag);
}

void Sandbox::place (const juce::String& format, const juce::String& plugIn, const juce::String& tag) const
{
    if (format == "AU")
        makeBundle (au().getChildFile (plugIn + ".component"), tag);
    else
        makeBundle (vst3().getChildFile (plugIn + ".vst3"), tag);
}

Tree Sandbox::observe() const
{
    Tree all;

    // Keys gain "Components/", "VST3/" or "state/", so paths from the three folders cannot clash.
    for (const auto& folder : { au(), vst3(), state() })
        for (const auto& [path, description] : treeOf (folder))
            all[(folder.getFileName() + "/").toStdString() + path] = description;

    return all;
}

juce::StringArray Sandbox::leftovers() const
{
    juce::StringArray names;

    // Looks only at the direct children of each folder, including VST3/Ondrel, not deeper.
    for (const auto& folder : { au(), vst3(), vst3().getChildFile ("Ondrel") })
        for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, false, ".qv-*"))
            names.add (item.getFileName());

    return names;
}

bool SeparateFileSystem::available()
{
    // Once per process: a mount namespace of its own, private all the way
    // down, so no mount made here reaches the rest of the machine.
    static const bool ownNamespace = ::geteuid() == 0 && ::unshare (CLONE_NEWNS) == 0
                                     && ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ownNamespace;
}

SeparateFileSystem::SeparateFileSystem (const juce::File& folderToMountOver)
    : folder (folderToMountOver)
{
    // EXPECT rather than ASSERT, because a constructor cannot return early from the test. The
    // failure is recorded and the test goes on.
    EXPECT_TRUE (available()) << "a separate file system needs root";
    EXPECT_TRUE (folder.createDirectory().wasOk());
    EXPECT_EQ (::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", 0, "mode=0755"), 0) << std::strerror (errno);
}

SeparateFileSystem::~SeparateFileSystem()
{
    ::umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
}

juce::File helperProgram (const juce::String& name)
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (name);
}

ChildProgram::ChildProgram (const juce::File& program, const juce::StringArray& arguments, const juce::File& errorFile)
{
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps the pipe ends out of the child except where dup2 copies them onto 0 and 1,
    // which clears the flag.
    EXPECT_EQ (::pipe2 (toChild, O_CLOEXEC), 0);
    EXPECT_EQ (::pipe2 (fromChild, O_CLOEXEC), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, fromChild[1], 1);

    const auto errorPath = errorFile.getFullPathName().toStdString();
    // Without an error file, descriptor 2 is inherited unchanged.
    if (errorFile != juce::File())
        posix_spawn_file_actions_addopen (&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // The strings must outlive posix_spawn, because argv points into them.
    std::vector<std::string> texts { program.getFullPathName().toStdString() };
    for (const auto& argument : arguments)
        texts.push_back (argument.toStdString());

    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    const auto result = ::posix_spawn (&pid, texts.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    EXPECT_EQ (result, 0) << "cannot start " << texts.front();

    // On a failed start, ended is set so kill, signal and wait do nothing, and wait returns 0.
    if (result != 0)
    {
        pid = -1;
        ended = true;
    }

    ::close (toChild[0]);
    ::close (fromChild[1]);
    input = toChild[1];
    output = fromChild[0];
}

ChildProgram::~ChildProgram()
{
    // Closes input before waiting so a helper blocked on reading ends instead of hanging the test.
    closeInput();
    wait();
    closeOutput();
}

void ChildProgram::writeLine (const std::string& line)
{
    const auto text = line + "\n";
    EXPECT_EQ (::write (input, text.data(), text.size()), (ssize_t) text.size());
}

void ChildProgram::closeInput()
{
    // std::exchange marks the descriptor closed, so a second call or the destructor does not close
    // it again.
    if (input >= 0)
        ::close (std::exchange (input, -1));
}

void ChildProgram::closeOutput()
{
    if (output >= 0)
        ::close (std::exchange (output, -1));
}

std::string ChildProgram::readLine()
{
    for (;;)
    {
        // Returns a complete line from the buffer first, reading more only when no newline is
        // buffered.
        if (const auto end = buffered.find ('\n'); end != std::string::npos)
        {
            auto line = buffered.substr (0, end);
            buffered.erase (0, end + 1);
            return line;
        }

        char chunk[256];
        const auto count = ::read (output, chunk, sizeof (chunk));

        if (count < 0 && errno == EINTR)
            continue;

        // At end of output or on an error, returns whatever partial text remains, or "" if nothing
        // does.
        if (count <= 0)
            return std::exchange (buffered, {});

        buffered.append (chunk, (size_t) count);
    }
}

std::string ChildProgram::readAll()
{
    // Begins with any text readLine buffered but did not return, so none is lost.
    auto all = std::exchange (buffered, {});
    char chunk[4096];

    for (;;)
    {
        const auto count = ::read (output, chunk, sizeof (chunk));

        if (count < 0 && errno == EINTR)
            continue;

        if (count <= 0)
            return all;

        all.append (chunk, (size_t) count);
    }
}

void ChildProgram::kill()
{
    // Signals only a child not yet reaped by wait, so the pid still names it.
    if (! ended)
        ::kill (pid, SIGKILL);
}

void ChildProgram::signal (int number)
{
    if (! ended)
        ::kill (pid, number);
}

int ChildProgram::wait()
{
    if (ended)
        return status;

    int raw = 0;
    // Retries only when interrupted. Any other failure still marks the child ended.
    while (::waitpid (pid, &raw, 0) < 0 && errno == EINTR)
    {
    }

    ended = true;
    // Example: a child ended by SIGKILL gives -9, and exit(3) gives 3.
    status = WIFSIGNALED (raw) ? -WTERMSIG (raw) : WEXITSTATUS (raw);
    return status;
}

int run (const juce::File& program, const juce::StringArray& arguments, std::string* output)
{
    ChildProgram child (program, arguments);
    // Reads to end of file first, so a child writing more than the pipe holds is not blocked while
    // the parent waits.
    auto all = child.readAll();

    if (output != nullptr)
        *output = std::move (all);

    return child.wait();
}
} // namespace engine_testing
