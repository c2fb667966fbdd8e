#include "Internal.h"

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

        if (! record.existsAsFile() || ! bytes.existsAsFile() || record.getSize() > 4096)
            return {};

        const auto document = json (record.loadFileAsString());
        Record found;
        found.waiting.version = memberText (document, "version");
        found.waiting.sha256 = memberText (document, "sha256");
        found.waiting.bytes = memberText (document, "bytes").getLargeIntValue();
        found.validator = memberText (document, "validator").toStdString();

        const auto size = bytes.getSize();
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

        juce::FileInputStream input (bytesFile (state, release.edition));
        bytes.setSize ((size_t) record->waiting.bytes);

        if (! input.openedOk() || input.read (bytes.getData(), (int) bytes.getSize()) != (int) bytes.getSize())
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

void keepWaitingDownload (const Release& release, const juce::MemoryBlock& bytes, const std::string& validator)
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
        write (recordFile (state, release.edition), juce::JSON::toString (juce::var (document.release()), false));
    }
    catch (...)
    {
        // Keeping bytes is a convenience: failing to keep them costs only a
        // longer next download.
    }
}
} // namespace qv
