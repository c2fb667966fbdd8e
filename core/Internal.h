#pragma once

// Shared by the engine's sources only. The engine must never see the window:
// it is built against the non-GUI JUCE modules alone.

#include "Core.h"
#include "../platform/Platform.h"

#if JUCE_MODULE_AVAILABLE_juce_gui_basics || JUCE_MODULE_AVAILABLE_juce_graphics
 #error "The engine is built without JUCE's GUI modules."
#endif

namespace qv
{
// The edition's receipt in the state folder: "free-release.json" for "Free".
juce::File receiptFile (const juce::File& state, const juce::String& edition);
} // namespace qv
