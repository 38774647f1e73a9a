// Who wrote a row that is still "sending": the process id, when the process
// started (in clock ticks since boot, /proc/PID/stat's 22nd field) and the
// boot it ran in. A process id alone is not enough: ids are reused.
#pragma once

#include <cstdint>
#include <string>

namespace journal::detail {

struct ProcessIdentity {
  std::int64_t pid = 0;
  std::int64_t started = 0;
  std::string boot;
};

// This process.
ProcessIdentity ThisProcess();

// Whether the process is still running: the same boot, and a process with
// that id that started at that time. Where /proc cannot tell, it is taken
// to be running, so that nothing in flight is ever called abandoned.
bool StillRunning(const ProcessIdentity& writer);

}  // namespace journal::detail
