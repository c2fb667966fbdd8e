#pragma once

// What the web service suite builds on: a private network of its own, a
// release tree laid out as `ondrel-release publish` writes it, and Debian's
// nginx serving that tree with the shipped site on a loopback port.

#include <install/EngineFixture.h>

#include <string>

namespace deploy_testing
{
// Moves this process, and every child it starts later, into a network
// namespace of its own with only a loopback interface (and a private mount
// namespace), so fixed ports meet nothing else on the machine. Needs root;
// returns false when it cannot.
bool enterPrivateNetwork();

// Publishes the packages of the releases folder as a release tree, with
// `ondrel-release publish` and the development key.
void publishTree (const juce::File& releases, const juce::File& tree);

// Debian's nginx with the shipped site on 127.0.0.1:port, in the foreground,
// with its configuration, logs and temporary files in the folder; https only
// when given a certificate chain and its key. Stopped when the guard goes.
class LoopbackNginx final
{
public:
    LoopbackNginx (const juce::File& folder, const juce::File& tree, int port, const juce::File& chain = {}, const juce::File& key = {});
    ~LoopbackNginx();

    // Waits until it accepts connections, or it has ended; true once it does.
    bool awaitListening();

    // What it logged about itself (start failures, refused requests).
    std::string errorLog() const;

    // The requests answered so far, one line each: the request line, the status.
    std::string accessLog() const;

private:
    juce::File folder;
    int port;
    engine_testing::ChildProgram process;

    JUCE_DECLARE_NON_COPYABLE (LoopbackNginx)
};
// Puts a file over another (the system's CA bundle, its hosts file) in this
// process's private mount namespace, for the guard's lifetime.
class BindMount final
{
public:
    BindMount (const juce::File& file, const juce::File& over);
    ~BindMount();

    bool mounted() const { return done; }

private:
    juce::File target;
    bool done = false;

    JUCE_DECLARE_NON_COPYABLE (BindMount)
};
} // namespace deploy_testing
