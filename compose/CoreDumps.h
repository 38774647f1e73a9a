// Core dumps off for the program: while it works its memory holds the
// password, and a core file would keep a copy of it on disk. Both fronts
// call this first thing in main.
#pragma once

#include <string>

namespace compose {

// The environment variable that keeps core dumps on (value "1"), for
// debugging a crash.
inline constexpr char kAllowCoreDumps[] = "MORVIX_ALLOW_CORE_DUMPS";

// Unless MORVIX_ALLOW_CORE_DUMPS is "1": the core file size limit set to 0
// (soft and hard, so that nothing the program starts can raise it) and the
// process made not dumpable (PR_SET_DUMPABLE 0, which also keeps other
// processes of the same user from attaching to it or reading its memory;
// its /proc files then belong to root). Gives "" or what failed.
std::string SwitchOffCoreDumps();

}  // namespace compose
