// A test that needs mounts of its own (a fresh /run, a small disk) runs
// itself again in a private mount namespace, so the host's mounts are
// never touched. Linux, as root, with unshare.
#pragma once

#include <string>

namespace testing_support {

// True inside the rerun.
bool InOwnMountNamespace();

// Why the rerun cannot be made here (not root, no unshare); empty when it can.
std::string MountNamespaceUnavailable();

// Runs the current test binary with `--gtest_filter=test` in a mount
// namespace of its own, after `setup` (shell commands, such as a mount) has
// run there. The preload of this process, if any, is the rerun's too. The
// rerun's exit status is EXPECTed to be 0 and its test to pass; on failure
// the end of its output is shown.
void RerunInOwnMountNamespace(const std::string& test, const std::string& setup);

} // namespace testing_support
