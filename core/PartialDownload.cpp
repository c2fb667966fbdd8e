#include "Internal.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv
{
namespace
{
    constexpr juce::int64 packageLimit = 83886080;

    bool knownEdition (const juce::String& edition)
    {
        return edition == "Free" || edition == "Premium";
    }

    // "free-download.part" holds the bytes, "free-download.json" says which
    // release they belong to and how many there are. Bytes without a record
    // that agrees with them are never used.
    juce::File bytesFile (const juce::File& state, const juce::String& edition)
    {
        return state.getChildFile (edition.toLowerCase() + "-download.part");
    }

    juce::File recordFile (const juce::File& state, const juce::String& edition)
    {
        return state.getChildFile (edition.toLowerCase() + "-download.json");
    }

    // A strong entity tag as a service sends it, safe to send back in a header
    // line: a quoted run of visible ASCII. Weak tags cannot vouch for bytes.
    bool strongValidator (const std::string& tag)
    {
        return tag.size() <= 256 && matches (juce::String (tag), "\"[\\x21\\x23-\\x7e]*\"");
    }

    // The kept bytes, opened without following a link and only when they are
    // a regular file with no second name: a link or a hard link would send
    // another file's size to the service and read that file's bytes. -1
    // otherwise; size is then -1 too.
    int openKeptBytes (const juce::File& file, juce::int64& size)
    {
        const auto descriptor = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat status {};
        size = -1;

        if (descriptor >= 0 && (::fstat (descriptor, &status) != 0 || ! S_ISREG (status.st_mode) || status.st_nlink != 1))
        {
            ::close (descriptor);
            return -1;
        }

        if (descriptor >= 0)
            size = (juce::int64) status.st_size;

        return descriptor;
    }

    // The size of the kept bytes as openKeptBytes finds them, -1 when unusable.
    juce::int64 keptSize (const juce::File& file)
    {
        juce::int64 size = -1;

        if (const auto descriptor = openKeptBytes (file, size); descriptor >= 0)
            ::close (descriptor);

        return size;
    }

    // Reads exactly the buffer's size, the kept bytes' whole size.
    bool readKeptBytes (const juce::File& file, juce::MemoryBlock& bytes)
    {
        juce::int64 size = -1;
        const auto descriptor = openKeptBytes (file, size);

        if (descriptor < 0)
            return false;

        size_t done = 0;

        while (size == (juce::int64) bytes.getSize() && done < bytes.getSize())
        {
            const auto got = ::read (descriptor, static_cast<char*> (bytes.getData()) + done, bytes.getSize() - done);

            if (got > 0)
                done += (size_t) got;
            else if (got == 0 || errno != EINTR)
                break;
        }

        ::close (descriptor);
        return size == (juce::int64) bytes.getSize() && done == bytes.getSize();
    }

    struct Record
    {
        WaitingDownload waiting;
        std::string validator;
    };

    std::optional<Record> readRecord (const juce::File& state, const juce::String& edition)
    {
        if (! knownEdition (edition))
            return {};

        const auto record = recordFile (state, edition);
        const auto bytes = bytesFile (state, edition);
        safeAncestors (record);

        if (! record.existsAsFile() || record.getSize() > 4096)
            return {};

        const auto size = keptSize (bytes);

        if (size < 0)
            return {};

        const auto document = json (record.loadFileAsString());
        Record found;
        found.waiting.version = memberText (document, "version");
        found.waiting.sha256 = memberText (document, "sha256");
        found.waiting.bytes = memberText (document, "bytes").getLargeIntValue();
        found.validator = memberText (document, "validator").toStdString();
        found.waiting.complete = memberTruth (document, "complete");

        if (! matches (found.waiting.sha256, "[a-f0-9]{64}") || ! ondrel::releaseVersion (found.waiting.version.toStdString())
            || found.waiting.bytes <= 0 || found.waiting.bytes >= packageLimit || size != found.waiting.bytes
            || (! found.validator.empty() && ! strongValidator (found.validator)))
            return {};

        return found;
    }
} // namespace

std::optional<WaitingDownload> waitingDownload (const juce::String& edition)
{
    try
    {
        if (const auto record = readRecord (stateDirectory(), edition))
            return record->waiting;
    }
    catch (...)
    {
    }

    return {};
}

void discardWaitingDownload (const juce::String& edition)
{
    try
    {
        discardWaitingDownload (stateDirectory(), edition);
    }
    catch (...)
    {
    }
}

void discardWaitingDownload (const juce::File& state, const juce::String& edition)
{
    if (! knownEdition (edition))
        return;

    try
    {
        safeAncestors (state);
        recordFile (state, edition).deleteFile();
        bytesFile (state, edition).deleteFile();
    }
    catch (...)
    {
    }
}

std::optional<KeptDownload> takeWaitingDownload (const Release& release, juce::MemoryBlock& bytes)
{
    try
    {
        const auto state = stateDirectory();
        const auto record = readRecord (state, release.edition);

        if (! record)
        {
            discardWaitingDownload (release.edition);
            return {};
        }

        if (record->waiting.sha256 != release.sha256 || record->waiting.version != release.version)
            return {};

        bytes.setSize ((size_t) record->waiting.bytes);

        if (! readKeptBytes (bytesFile (state, release.edition), bytes))
        {
            bytes.reset();
            discardWaitingDownload (release.edition);
            return {};
        }

        return KeptDownload { record->validator };
    }
    catch (...)
    {
        bytes.reset();
        return {};
    }
}

std::optional<DownloadedPackage> takeReadyPackage (const Release& release)
{
    const auto waiting = waitingDownload (release.edition);

    if (! waiting || ! waiting->complete || waiting->sha256 != release.sha256 || waiting->version != release.version)
        return {};

    DownloadedPackage package;

    if (! takeWaitingDownload (release, package.bytes))
        return {};

    // Hashed afresh: the file may have changed since its hash matched.
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (EVP_Digest (package.bytes.getData(), package.bytes.getSize(), hash, &length, EVP_sha256(), nullptr) != 1)
        return {};

    package.sha256 = juce::String::toHexString (hash, (int) length, 0);
    return package;
}

void keepWaitingDownload (const Release& release, const juce::MemoryBlock& bytes, const std::string& validator, bool complete)
{
    if (! knownEdition (release.edition) || bytes.getSize() == 0 || (juce::int64) bytes.getSize() >= packageLimit)
        return;

    try
    {
        const auto state = stateDirectory();
        safeAncestors (bytesFile (state, release.edition));

        if (! createDurableFolder (state))
            return;

        // The record goes first and comes back last, so a crash in between
        // leaves bytes and record disagreeing, which reads as nothing kept.
        recordFile (state, release.edition).deleteFile();

        if (! bytesFile (state, release.edition).replaceWithData (bytes.getData(), bytes.getSize()))
            return;

        auto document = std::make_unique<juce::DynamicObject>();
        document->setProperty ("version", release.version);
        document->setProperty ("sha256", release.sha256);
        document->setProperty ("bytes", juce::String ((juce::int64) bytes.getSize()));
        document->setProperty ("validator", juce::String (strongValidator (validator) ? validator : std::string()));
        document->setProperty ("complete", complete);
        write (recordFile (state, release.edition), juce::JSON::toString (juce::var (document.release()), false));
    }
    catch (...)
    {
        // Keeping bytes is a convenience: failing to keep them costs only a
        // longer next download.
    }
}
} // namespace qv
