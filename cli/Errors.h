// Failures the command line turns into its exit codes.
#pragma once

#include <stdexcept>

namespace cli {

// Bad usage or input refused before anything is sent: exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A local file that cannot be read or written (the journal included): exit 4.
class LocalFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum ExitCode {
  kExitOk = 0,         // the gateway's reply has a 1xx code
  kExitRefused = 1,    // any other reply, one with no code, a partial refusal
  kExitUsage = 2,      // bad usage or input refused before sending
  kExitTransport = 3,  // transport failure or HTTP status outside 2xx
  kExitLocalFile = 4,  // a local file could not be read, or the journal not opened or written
  kExitTimedOut = 5,   // report --wait: the time-out came with a recipient still pending
  kExitInterrupted = 130,
};

}  // namespace cli
