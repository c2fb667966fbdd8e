/*
 * Hands the program's entry point to JUCE, which runs InstallerApplication.
 */
#include "InstallerApplication.h"

START_JUCE_APPLICATION (InstallerApplication)
