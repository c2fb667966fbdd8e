// keygen --secret <file>
//
// Writes a new Ed25519 key pair: <file> holds the secret key as 128 hex digits
// and a newline, created with mode 0600 from the start; <file>.pub holds the
// public key as 64 hex digits and a newline, ready for
// -DONDREL_RELEASE_PUBLIC_KEY=$(cat <file>.pub). Neither file may exist yet.
// Prints the public key; the secret key is never printed.

#include "Arguments.h"
#include "Commands.h"
#include "Signing.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace
{
// Creates the file with exactly these permissions, refusing to replace
// anything, and writes the whole text.
void writeNewFile (const juce::File& file, const std::string& text, mode_t mode)
{
    const auto path = file.getFullPathName();
    const int descriptor = ::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);

    if (descriptor < 0)
        throw std::runtime_error ((errno == EEXIST ? path + " already exists; keys are never overwritten"
                                                   : "cannot create " + path + ": " + juce::String (std::strerror (errno)))
                                      .toStdString());

    size_t written = 0;
    while (written < text.size())
    {
        const auto count = ::write (descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += (size_t) count;
    }

    const bool complete = written == text.size() && ::fsync (descriptor) == 0;
    const int error = errno;

    if (::close (descriptor) != 0 || ! complete)
    {
        ::unlink (path.toRawUTF8());
        throw std::runtime_error (("cannot write " + path + ": " + juce::String (std::strerror (error))).toStdString());
    }
}
} // namespace

int keygenCommand (const juce::StringArray& args)
{
    try
    {
        const Arguments arguments (args, { "--secret" });
        const auto secretFile = arguments.file ("--secret");
        const auto publicFile = secretFile.getSiblingFile (secretFile.getFileName() + ".pub");

        if (publicFile.exists())
            throw std::runtime_error ((publicFile.getFullPathName() + " already exists; keys are never overwritten").toStdString());

        const SecretKey key;
        auto secretText = key.secretKeyHex() + "\n";

        try
        {
            writeNewFile (secretFile, secretText, 0600);
        }
        catch (...)
        {
            sodium_memzero (secretText.data(), secretText.size());
            throw;
        }

        sodium_memzero (secretText.data(), secretText.size());

        try
        {
            writeNewFile (publicFile, key.publicKeyHex() + "\n", 0644);
        }
        catch (...)
        {
            // Half a key pair is no use to anyone.
            ::unlink (secretFile.getFullPathName().toRawUTF8());
            throw;
        }

        std::cout << key.publicKeyHex() << std::endl;
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release keygen: " << failure.what() << std::endl;
        return 1;
    }
}
