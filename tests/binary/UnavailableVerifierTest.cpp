// Built twice: with a verifier setting that names no file, and with one that
// names a file without execute permission.

#include "Bundles.h"

#include <platform/Platform.h>
#include <support/TestSupport.h>

namespace
{
using namespace bundles;
using testing_support::TemporaryFolder;

TEST (unavailable_verifier, cannot_verify)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Maravel Premium.component", universalBinary(), false);
    const auto executable = bundle.getChildFile ("Contents/MacOS/Maravel Premium");
    ASSERT_TRUE (executable.setExecutePermission (false));

    // The second line names the tool tried and why it could not run.
    const auto tool = qv::codesignTool();
    const auto reason = tool.existsAsFile() ? "not executable" : "no such file or directory";
    EXPECT_FAILURE (qv::verifyBinary (bundle), ("Cannot verify plugin code signature.\n" + tool.getFullPathName() + ": " + reason).toStdString());
    EXPECT_EQ (modeOf (executable) & 0111, 0111u);
}
} // namespace
