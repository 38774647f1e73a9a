/*
 * Turns core dumps off for the running process through two system calls, stopping at the first
 * that fails and giving its error text.
 */
#include "CoreDumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace compose {

std::string SwitchOffCoreDumps() {
  const char* allow = std::getenv(kAllowCoreDumps);
  // Only exactly "1" keeps dumps on; unset, empty or "true" does not.
  if (allow != nullptr && std::string_view(allow) == "1") return "";
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    return std::string("cannot switch core dumps off: ") + std::strerror(errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return std::string("cannot make the process not dumpable: ") + std::strerror(errno);
  return "";
}

}  // namespace compose
