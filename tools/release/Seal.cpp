#include "Commands.h"
#include "Files.h"

#include "../codesign/ResourceSeal.h"

#include <iostream>

// ondrel-release seal <bundle>: writes the bundle's resource seal over every
// file and folder now in its Contents/ folder, replacing an older seal.
// Refuses names the installer would refuse in a package.
int sealCommand (const juce::StringArray& args)
{
    if (args.size() != 1)
    {
        std::cerr << "usage: ondrel-release seal <bundle>\n";
        return 2;
    }

    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (args[0]));

    try
    {
        if (! bundle.getChildFile ("Contents").isDirectory())
            throw std::runtime_error ("not a bundle: " + bundle.getFullPathName().toStdString());

        const std::filesystem::path path (bundle.getFullPathName().toStdString());
        const auto contents = resource_seal::contentsOf (path);
        if (const auto name = resource_seal::refusedName (contents); ! name.empty())
            throw std::runtime_error ("the installer refuses the name \"" + printable (name) + "\" in " + bundle.getFullPathName().toStdString());

        const auto text = resource_seal::sealText (contents);
        const auto seal = bundle.getChildFile ("Contents").getChildFile (juce::String (resource_seal::sealPath));

        if (seal.getParentDirectory().createDirectory().failed() || ! seal.replaceWithText (text, false, false, nullptr)
            || seal.loadFileAsString() != text)
            throw std::runtime_error ("cannot write " + seal.getFullPathName().toStdString());
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release seal: " << failure.what() << "\n";
        return 1;
    }

    return 0;
}
