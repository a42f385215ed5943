// Tests that enable Ableton Link run inside a private network namespace whose only interface is
// loopback (scripts/link-netns), so that Link's discovery reaches nothing beyond this machine. A
// test calls in_link_netns(): outside, it runs the same test again in such a namespace, reports
// that run's result and returns false; inside, it checks the namespace and returns true.
#pragma once

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::test {

inline constexpr const char* LINK_NETNS_VAR = "KORVANE_LINK_NETNS";

// The exit status of a child, or 128 + the signal that ended it; -1 when it cannot be waited for.
inline int wait_exit(int pid, bool block = true) {
  int status = 0;
  if (::waitpid(pid, &status, block ? 0 : WNOHANG) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) names.emplace_back(a->ifa_name);
  ::freeifaddrs(list);
  return names;
}

// The second Link peer (tests/support/link_peer.cpp) of the build.
inline std::string link_peer_path() {
  return env_or("KORVANE_BINARY_DIR", ".") + "/tests/link_peer";
}

// Call it at the start of the test and return when it gives false (it may have skipped).
inline bool in_link_netns() {
  if (std::getenv(LINK_NETNS_VAR) != nullptr) {
    for (const std::string& name : interface_names()) {
      if (name != "lo") {
        ADD_FAILURE() << "interface " << name << " inside the Link test's namespace";
        return false;
      }
    }
    return true;
  }
  TempDir dir;
  if (wait_exit(spawn_logged({"unshare", "-n", "true"}, {}, dir / "probe.log")) != 0) {
    const std::string why = read_file(dir / "probe.log");
    [&] { GTEST_SKIP() << "no private network namespace here (unshare -n): " << why; }();
    return false;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string script = env_or("KORVANE_SOURCE_DIR", ".") + "/scripts/link-netns";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int rc = wait_exit(
      spawn_logged({script, self, filter}, {std::string(LINK_NETNS_VAR) + "=1"}, dir / "run.log"));
  const std::string log = read_file(dir / "run.log");
  EXPECT_EQ(rc, 0) << log;
  // The inner run's figures, for whoever reads this test's output.
  for (std::size_t at = log.find("figures:"); at != std::string::npos;
       at = log.find("figures:", at + 1)) {
    std::printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
  }
  return false;
}

}  // namespace korvane::test
