/*
 * Reruns one test of this binary in a private mount namespace via /usr/bin/unshare, setting an
 * environment marker that InOwnMountNamespace checks in the rerun. MountNamespaceUnavailable tells
 * beforehand whether root and unshare are present. Setup, binary path, preload and test name reach
 * sh as quoted positional arguments, and the child's combined output is read whole through popen.
 */
#include "support/MountNamespace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

constexpr const char* kMarker = "TAMBRIX_OWN_MOUNT_NAMESPACE";

// Single-quotes text for sh, turning each ' into '\''; it's becomes 'it'\''s'.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

bool InOwnMountNamespace()
{
    return std::getenv(kMarker) != nullptr;
}

std::string MountNamespaceUnavailable()
{
    if (geteuid() != 0)
        return "needs root for mounts of its own";
    if (access("/usr/bin/unshare", X_OK) != 0)
        return "needs unshare for mounts of its own";
    return "";
}

void RerunInOwnMountNamespace(const std::string& test, const std::string& setup)
{
    char self[4096] = {};
    // One byte is held back so the zeroed buffer stays terminated, since readlink adds no
    // terminator.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const char* preload = std::getenv("LD_PRELOAD");
    // The preload (umockdev's, a sanitizer's) is left out of unshare and sh
    // and given back to the test binary alone.
    std::string command = std::string("env -u LD_PRELOAD -u UMOCKDEV_DIR ") + kMarker +
                          "=1 /usr/bin/unshare --mount --propagation private sh -c " +
                          Quoted(setup + " && LD_PRELOAD=\"$1\" exec \"$0\" --gtest_filter=\"$2\"") + " " +
                          Quoted(self) + " " + Quoted(preload ? preload : "") + " " + Quoted(test) + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, child)) > 0;)
        output.append(buffer, n);
    int status = pclose(child);
    std::string tail = output.size() > 6000 ? output.substr(output.size() - 6000) : output;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit status " << status << ", output's end:\n" << tail;
    // A filter that matches no test also exits 0, so one passed test is required.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << tail;
}

} // namespace testing_support
