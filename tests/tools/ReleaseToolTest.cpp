// The maker's ondrel-release keygen, sign and serve, run as real programs.
// This suite's engine is built with its service origin on TOOLS_TEST_PORT,
// where the tests start the development service.

#include <feed/SignedFeeds.h>

#include <core/Core.h>
#include <support/TestSupport.h>

#include <sys/stat.h>

namespace
{
using testing_support::TemporaryFolder;

const juce::File tool { ONDREL_BINARY_DIR "/bin/ondrel-release" };
const juce::File developmentSecret { ONDREL_SOURCE_DIR "/tests/fixtures/development-release-key.secret" };

struct Run
{
    std::string output;
    int exitCode = -1;
};

Run run (juce::StringArray arguments, int streams = juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)
{
    arguments.insert (0, tool.getFullPathName());
    juce::ChildProcess process;
    if (! process.start (arguments, streams))
        return {};

    Run result;
    result.output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (60000);
    result.exitCode = (int) process.getExitCode();
    return result;
}

juce::int64 now()
{
    return juce::Time::currentTimeMillis() / 1000;
}

std::string hash (char c)
{
    return std::string (64, c);
}

juce::StringArray signArguments (const juce::File& secret, const juce::String& version, const juce::String& product, const juce::String& platform, juce::int64 expires)
{
    return { "sign", "--secret", secret.getFullPathName(), "--version", version, "--sha256", hash ('b'),
             "--product", product, "--platform", platform, "--expires", juce::String (expires) };
}

TEST (release_tool, keygen_writes_a_private_secret_key_and_prints_its_public_key)
{
    TemporaryFolder folder;
    const auto secret = folder.child ("maker.key");

    const auto made = run ({ "keygen", "--secret", secret.getFullPathName() }, juce::ChildProcess::wantStdOut);
    ASSERT_EQ (made.exitCode, 0) << made.output;
    ASSERT_TRUE (qv::matches (made.output, "[a-f0-9]{64}\n")) << made.output;
    const auto publicKey = made.output.substr (0, 64);

    struct stat status {};
    ASSERT_EQ (::stat (secret.getFullPathName().toRawUTF8(), &status), 0);
    EXPECT_EQ (status.st_mode & 07777, 0600u);

    const auto secretText = secret.loadFileAsString().toStdString();
    ASSERT_TRUE (qv::matches (secretText, "[a-f0-9]{128}\n"));
    EXPECT_EQ (secretText.substr (64, 64), publicKey);
    EXPECT_EQ (folder.child ("maker.key.pub").loadFileAsString().toStdString(), publicKey + "\n");

    // A feed signed with the new secret verifies with the printed key alone.
    const auto signedNow = run (signArguments (secret, "1.4.0", "maravel-free", "macos-universal", now() + 60), juce::ChildProcess::wantStdOut);
    ASSERT_EQ (signedNow.exitCode, 0) << signedNow.output;
    const auto feed = signed_feeds::text (signedNow.output);
    EXPECT_EQ (qv::verifyFeed (feed, "Free", "macos-universal", now(), true, publicKey).version, "1.4.0");
    EXPECT_FAILURE (qv::verifyFeed (feed, "Free", "macos-universal", now(), true, signed_feeds::developmentPublicKey()),
                    "Update signature verification failed.");
    EXPECT_EQ (signedNow.output.find (secretText.substr (0, 64)), std::string::npos);
}

TEST (release_tool, keygen_never_replaces_a_key)
{
    TemporaryFolder folder;
    const auto secret = folder.child ("maker.key");
    ASSERT_EQ (run ({ "keygen", "--secret", secret.getFullPathName() }).exitCode, 0);
    const auto before = secret.loadFileAsString();

    const auto again = run ({ "keygen", "--secret", secret.getFullPathName() });
    EXPECT_EQ (again.exitCode, 1);
    EXPECT_NE (again.output.find ("already exists"), std::string::npos) << again.output;
    EXPECT_EQ (secret.loadFileAsString(), before);

    // Nor its public half: nothing is written then.
    const auto other = folder.child ("other.key");
    testing_support::writeText (folder.child ("other.key.pub"), "taken\n");
    EXPECT_EQ (run ({ "keygen", "--secret", other.getFullPathName() }).exitCode, 1);
    EXPECT_FALSE (other.exists());
    EXPECT_EQ (folder.child ("other.key.pub").loadFileAsString(), "taken\n");
}

TEST (release_tool, sign_writes_a_feed_the_installer_verifies)
{
    TemporaryFolder folder;
    const auto output = folder.child ("feed.json");
    auto arguments = signArguments (developmentSecret, "2.0.0-beta.3", "maravel-premium", "windows-x64", now() + 7000);
    arguments.addArray ({ "--output", output.getFullPathName() });

    const auto made = run (arguments);
    ASSERT_EQ (made.exitCode, 0) << made.output;
    EXPECT_EQ (made.output, "");

    const auto release = qv::verifyFeed (output.loadFileAsString(), "Premium", "windows-x64", now(), true, signed_feeds::developmentPublicKey());
    EXPECT_EQ (release.version, "2.0.0-beta.3");
    EXPECT_EQ (release.sha256.toStdString(), hash ('b'));
}

TEST (release_tool, sign_refuses_what_no_installer_would_accept)
{
    TemporaryFolder folder;
    const auto output = folder.child ("feed.json");
    const auto publicKey = folder.child ("key.pub");
    testing_support::writeText (publicKey, signed_feeds::developmentPublicKey() + "\n");

    struct Case
    {
        const char* name;
        juce::StringArray arguments;
    };

    const auto with = [&] (int index, const juce::String& value) {
        auto arguments = signArguments (developmentSecret, "1.4.0", "maravel-free", "macos-universal", now());
        arguments.set (index, value);
        arguments.addArray ({ "--output", output.getFullPathName() });
        return arguments;
    };

    const Case cases[] = {
        { "version", with (4, "1.4") },
        { "hash", with (6, juce::String (hash ('B'))) },
        { "product", with (8, "maravel-pro") },
        { "platform", with (10, "linux-x64") },
        { "expiry", with (12, "soon") },
        { "public key as secret", with (2, publicKey.getFullPathName()) },
        { "missing secret", with (2, folder.child ("none.key").getFullPathName()) },
        { "unknown option", with (11, "--plattform") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto refused = run (c.arguments);
        EXPECT_EQ (refused.exitCode, 1);
        EXPECT_EQ (refused.output.rfind ("ondrel-release sign: ", 0), 0u) << refused.output;
        EXPECT_FALSE (output.exists());
    }
}

// The development service as a child process, stopped when the guard goes.
class Service final
{
public:
    explicit Service (const juce::File& releases, juce::StringArray extra = {})
    {
        juce::StringArray arguments { tool.getFullPathName(), "serve", "--port", juce::String (TOOLS_TEST_PORT),
                                      "--secret", developmentSecret.getFullPathName(), "--releases", releases.getFullPathName() };
        arguments.addArray (extra);
        started = process.start (arguments);

        // It announces itself in one line once it listens; anything else
        // ends the wait.
        if (started)
            output = readLine();
    }

    // The next line it prints, waiting for it; "" once it has ended. Byte by
    // byte, since JUCE's read waits for a full buffer.
    std::string readLine()
    {
        std::string line;
        char c = 0;
        while (line.find ('\n') == std::string::npos && process.readProcessOutput (&c, 1) == 1)
            line += c;
        return line;
    }

    ~Service() { stop(); }

    bool listening() const { return output.rfind ("Serving ", 0) == 0; }

    // What it printed after the lines read so far, once it has stopped.
    std::string stop()
    {
        if (process.isRunning())
            process.kill();
        return process.readAllProcessOutput().toStdString();
    }

    std::string output;

private:
    juce::ChildProcess process;
    bool started = false;
};

struct Releases
{
    TemporaryFolder folder;

    juce::File add (const juce::String& name, const juce::String& content) const
    {
        const auto file = folder.child (name);
        testing_support::writeText (file, content);
        return file;
    }
};

qv::Release premium (const juce::String& version)
{
    return { version, juce::String::repeatedString ("0", 64), "Premium", "macos-universal", {} };
}

TEST (release_tool, serve_answers_the_installer_with_verified_releases_and_their_packages)
{
    Releases releases;
    const auto free140 = releases.add ("Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE.zip", "free 1.4.0");
    releases.add ("Ondrel-Maravel-Free-1.3.9-macOS-Universal-STABLE.zip", "free 1.3.9");
    releases.add ("Ondrel-Maravel-Free-1.10.0-beta.1-macOS-Universal-BETA.zip", "free 1.10.0-beta.1");
    releases.add ("Ondrel-Maravel-Free-9.0.0-Windows-x64-STABLE.zip", "free for windows");
    releases.add ("Ondrel-Maravel-Free-9.0.0-macOS-Universal-BETA.zip", "stable version named as a beta");
    releases.add ("Ondrel-Maravel-Free-9.0.0.zip", "not a release name");
    const auto premium200 = releases.add ("Ondrel-Maravel-Premium-2.0.0-macOS-Universal-STABLE.zip", "premium 2.0.0");
    releases.add ("Ondrel-Maravel-Premium-1.9.0-macOS-Universal-STABLE.zip", "premium 1.9.0");

    Service service (releases.folder.path());
    ASSERT_TRUE (service.listening()) << service.output;

    const auto free = qv::checkRelease ("Free");
    EXPECT_EQ (free.version, "1.4.0");
    EXPECT_EQ (free.sha256, qv::digest (free140));
    EXPECT_EQ (qv::download (free, nullptr).toString(), "free 1.4.0");

    const auto paid = qv::checkRelease ("Premium");
    EXPECT_EQ (paid.version, "2.0.0");
    EXPECT_EQ (paid.sha256, qv::digest (premium200));
    EXPECT_EQ (qv::download (paid, nullptr).toString(), "premium 2.0.0");

    EXPECT_EQ (qv::download (premium ("1.9.0"), nullptr).toString(), "premium 1.9.0");
    EXPECT_FAILURE (qv::download (premium ("1.8.0"), nullptr), "Download service returned 404. Try again later.");

    // One line per request, each written once its answer has gone out, so
    // they may come in any order.
    std::vector<std::string> log;
    for (int i = 0; i < 6; ++i)
        log.push_back (service.readLine());
    std::sort (log.begin(), log.end());
    EXPECT_EQ (log, (std::vector<std::string> { "GET /api/download/maravel-free 200\n",
                                                "POST /api/maravel/installer/download 200\n",
                                                "POST /api/maravel/installer/download 200\n",
                                                "POST /api/maravel/installer/download 404\n",
                                                "POST /api/maravel/updates 200\n",
                                                "POST /api/maravel/updates 200\n" }));

    const auto secret = developmentSecret.loadFileAsString().trim().toStdString();
    auto everything = service.output + service.stop();
    for (const auto& line : log)
        everything += line;
    EXPECT_EQ (everything.find (secret.substr (0, 64)), std::string::npos);
}

TEST (release_tool, serve_offers_betas_only_when_asked_and_refuses_unknown_releases)
{
    Releases releases;
    releases.add ("Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE.zip", "free 1.4.0");
    releases.add ("Ondrel-Maravel-Free-1.5.0-beta.2-macOS-Universal-BETA.zip", "free 1.5.0-beta.2");

    {
        Service service (releases.folder.path(), { "--beta" });
        ASSERT_TRUE (service.listening()) << service.output;
        const auto beta = qv::checkRelease ("Free");
        EXPECT_EQ (beta.version, "1.5.0-beta.2");
        EXPECT_EQ (qv::download (beta, nullptr).toString(), "free 1.5.0-beta.2");
    }

    Service service (releases.folder.path());
    ASSERT_TRUE (service.listening()) << service.output;
    EXPECT_EQ (qv::checkRelease ("Free").version, "1.4.0");
    EXPECT_FAILURE (qv::checkRelease ("Premium"), "Download service returned 404. Try again later.");

    // A second service cannot take the same port.
    Service second (releases.folder.path());
    EXPECT_FALSE (second.listening());
    EXPECT_NE (second.output.find ("cannot listen on 127.0.0.1:" + std::to_string (TOOLS_TEST_PORT)), std::string::npos) << second.output;
    EXPECT_EQ (qv::checkRelease ("Free").version, "1.4.0");
}
} // namespace
