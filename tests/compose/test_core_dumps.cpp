// SwitchOffCoreDumps in a child process of its own (it changes the process
// for good): what the kernel then says of the child's core limit and of
// whether it is dumpable, for each value of MORVIX_ALLOW_CORE_DUMPS.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CoreDumps.h"

namespace {

// The child's exit code: 1 dumpable, 2 its soft core limit above 0, 4 its
// hard one, 8 SwitchOffCoreDumps failed.
int StateAfterSwitchingOff(const char* allow) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A limit above 0 to begin with, where the hard limit lets it be.
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    if (allow) {
      ::setenv(compose::kAllowCoreDumps, allow, 1);
    } else {
      ::unsetenv(compose::kAllowCoreDumps);
    }
    int state = compose::SwitchOffCoreDumps().empty() ? 0 : 8;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) state |= 1;
    ::getrlimit(RLIMIT_CORE, &limit);
    if (limit.rlim_cur != 0) state |= 2;
    if (limit.rlim_max != 0) state |= 4;
    ::_exit(state);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CoreDumps, OffUnlessTheVariableIsOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
  const int inherited = limit.rlim_max == 0 ? 1 : 1 | 2 | 4;  // dumpable, limits as raised
  const struct {
    const char* allow;
    int state;
  } cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"yes", 0}, {"1", inherited},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StateAfterSwitchingOff(c.allow), c.state) << (c.allow ? c.allow : "(unset)");
}

}  // namespace
