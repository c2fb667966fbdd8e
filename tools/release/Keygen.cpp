// keygen --secret <file>
//
// Writes a new Ed25519 key pair: <file> holds the secret key as 128 hex digits
// and a newline, created with mode 0600 from the start; <file>.pub holds the
// public key as 64 hex digits and a newline, ready for
// -DONDREL_RELEASE_PUBLIC_KEY=$(cat <file>.pub). Neither file may exist yet.
// Prints the public key; the secret key is never printed.

#include "Arguments.h"
#include "Commands.h"
#include "Files.h"
#include "Signing.h"

#include <iostream>
#include <unistd.h>

int keygenCommand (const juce::StringArray& args)
{
    try
    {
        const Arguments arguments (args, { "--secret" });
        const auto secretFile = arguments.file ("--secret");
        const auto publicFile = secretFile.getSiblingFile (secretFile.getFileName() + ".pub");

        if (pathTaken (publicFile))
            throw std::runtime_error ((publicFile.getFullPathName() + " already exists; keys are never written over").toStdString());

        protectSecrets();
        const SecretKey key;
        const auto secretText = key.keyFileText();
        writeNewFile (secretFile, secretText->data(), secretText->size(), 0600);

        try
        {
            const auto publicText = key.publicKeyHex() + "\n";
            writeNewFile (publicFile, publicText.data(), publicText.size(), 0644);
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
