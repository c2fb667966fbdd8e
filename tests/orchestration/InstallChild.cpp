// Looks up the current release of an edition and installs it, as the
// installer's install action does, for tests that must run the install in
// another arrangement of the file system (a private mount namespace).
//
//   ondrel-install-child <edition>
//
// Prints each progress text as "progress <text>", then "installed <text>" and
// exits 0, or "failed <message>" and exits 1.

#include <core/Core.h>

#include <iostream>

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: ondrel-install-child <edition>" << std::endl;
        return 2;
    }

    try
    {
        const auto release = qv::checkRelease (argv[1]);
        const auto text = qv::runInstall (release, [] (const juce::String& line) { std::cout << "progress " << line << std::endl; });
        std::cout << "installed " << text << std::endl;
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cout << "failed " << failure.what() << std::endl;
        return 1;
    }
}
