// Prints what runningDaws finds, for tests that put another process lister in
// its place (in a private mount namespace).
//
// Prints "listed <names>" and exits 0, or "failed <message>" and exits 1.

#include <platform/Platform.h>

#include <iostream>

int main()
{
    try
    {
        const auto names = qv::runningDaws();
        std::cout << "listed " << names << std::endl;
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cout << "failed " << failure.what() << std::endl;
        return 1;
    }
}
