#pragma once

// The maker's files as the release tool reads and writes them: never through
// a symbolic link, never waiting on a FIFO, never over an existing file.
// Errors are std::runtime_error with a one-line reason naming the path.

#include <juce_core/juce_core.h>

#include <string>
#include <utility>
#include <sys/stat.h>

// Owns one open file descriptor and closes it when it goes.
class Descriptor final
{
public:
    explicit Descriptor (int descriptorToOwn = -1) : descriptor (descriptorToOwn) {}
    Descriptor (Descriptor&& other) noexcept : descriptor (std::exchange (other.descriptor, -1)) {}
    Descriptor& operator= (Descriptor&& other) noexcept
    {
        std::swap (descriptor, other.descriptor);
        return *this;
    }
    ~Descriptor();

    int get() const { return descriptor; }

private:
    int descriptor;

    JUCE_DECLARE_NON_COPYABLE (Descriptor)
};

struct OpenFile
{
    Descriptor descriptor;
    struct stat status;
};

// The system's text for an error number.
juce::String systemError (int error);

// Opens a regular file for reading without following a final symbolic link
// and without blocking on a FIFO; refuses anything that is not a regular
// file, or one larger than limit bytes.
OpenFile openRegularFile (const juce::File& file, juce::int64 limit);

// Reads the status.st_size bytes of the open file from its start into
// destination; fails when the file has grown or shrunk meanwhile.
void readExactly (const OpenFile& file, void* destination, const juce::File& name);

// Reads the whole open file from its start (status.st_size bytes, and fails
// when it has grown or shrunk meanwhile).
juce::MemoryBlock readWhole (const OpenFile& file, const juce::File& name);

// openRegularFile and readWhole.
juce::MemoryBlock readRegularFile (const juce::File& file, juce::int64 limit);

// Writes all the bytes to the open file, gives it exactly this mode and
// makes it durable (fsync).
void writeDurably (const Descriptor& descriptor, const void* data, size_t size, mode_t mode, const juce::File& name);

// Creates the file with exactly this mode and writes the bytes, refusing to
// replace anything at that path (a dangling link included); removes it again
// when writing fails.
void writeNewFile (const juce::File& file, const void* data, size_t size, mode_t mode);

// True when anything, a dangling link included, is at the path.
bool pathTaken (const juce::File& file);

// SHA-256 as 64 lower-case hex digits: of bytes, or of the status.st_size
// bytes of an open file from its start.
juce::String sha256Hex (const void* data, size_t size);
juce::String sha256Hex (const OpenFile& file, const juce::File& name);

// The text with every control character, every byte that is not UTF-8 and
// every backslash written as an escape ("\\n", "\\x7f", "\\\\"), so that
// it can never start a line of its own.
std::string printable (const std::string& text);
