#pragma once

// Shared by the engine's sources only. The engine must never see the window:
// it is built against the non-GUI JUCE modules alone.

#include "Core.h"
#include "../platform/Platform.h"

namespace qv
{
// Text from outside (archive entry names, checksum lists, a tool's output) is
// checked byte by byte before any juce::String function sees it: JUCE decodes
// malformed UTF-8 leniently and some of its string functions then read past
// their buffer.

// The length of the well-formed UTF-8 sequence at the start of bytes (1 to 4),
// or 0 when it is malformed, overlong, a surrogate or above U+10FFFF. A NUL
// byte is a sequence of length 1.
size_t utf8SequenceLength (const char* bytes, size_t size);

// True when all of bytes is well-formed UTF-8 without NUL bytes (which a
// juce::String cannot hold).
bool wellFormedUtf8 (const char* bytes, size_t size);
} // namespace qv

#if JUCE_MODULE_AVAILABLE_juce_gui_basics || JUCE_MODULE_AVAILABLE_juce_graphics
 #error "The engine is built without JUCE's GUI modules."
#endif

namespace qv
{
// The edition's receipt in the state folder: "free-release.json" for "Free".
juce::File receiptFile (const juce::File& state, const juce::String& edition);
} // namespace qv
