#include "Process.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace journal::detail {
namespace {

std::string FirstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The 22nd field of /proc/PID/stat, the start time; 0 when the process is
// gone, a zombie (killed, not yet reaped) included. The second field, the
// command's name in parentheses, may itself hold spaces and parentheses, so
// the fields are counted from the last ')'.
std::int64_t StartTime(std::int64_t pid) {
  const std::string stat = FirstLine("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state, field;
  if (!(fields >> state) || state == "Z" || state == "X") return 0;
  for (int i = 4; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  try {
    return std::stoll(field);
  } catch (const std::exception&) {
    return 0;
  }
}

const std::string& BootId() {
  static const std::string boot = FirstLine("/proc/sys/kernel/random/boot_id");
  return boot;
}

}  // namespace

ProcessIdentity ThisProcess() {
  const std::int64_t pid = ::getpid();
  return {pid, StartTime(pid), BootId()};
}

bool StillRunning(const ProcessIdentity& writer) {
  if (BootId().empty()) return true;  // no /proc: cannot tell
  if (writer.boot != BootId()) return false;
  return writer.pid > 0 && StartTime(writer.pid) == writer.started && writer.started != 0;
}

}  // namespace journal::detail
