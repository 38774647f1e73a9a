// The command line's argument handling: any argument list (the input split
// at NUL bytes) given to `morvix` as it runs, against a gateway address where
// nothing listens. Whatever the arguments, it ends with one of its exit
// codes, never a crash: bad usage is refused (2), a file it cannot read is
// named (4), the refused connection is a transport failure (3).
//
// It runs in a directory of its own (a --trace-json FILE lands there), with
// standard input empty and the password in the environment, so nothing
// waits for a person.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzCheck.h"

int MorvixMain(int argc, char** argv);  // cli/main.cpp's main, renamed

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("morvix-fuzz-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::filesystem::current_path(home);
  ::setenv("MORVIX_GATEWAY", "http://127.0.0.1:9", 1);  // discard: nothing listens
  ::setenv("MORVIX_CORP", "1001", 1);
  ::setenv("MORVIX_LOGIN", "demo", 1);
  ::setenv("MORVIX_PASSWORD", "demo123", 1);
  ::setenv("XDG_CACHE_HOME", home.c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  const int empty = ::open("/dev/null", O_RDONLY);
  ::dup2(empty, 0);
  ::close(empty);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"morvix"};
  std::string current;
  for (std::size_t i = 0; i < size && arguments.size() < 24; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else if (current.size() < 512) {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty() && arguments.size() < 24) arguments.push_back(current);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const int code = MorvixMain(static_cast<int>(arguments.size()), argv.data());
  FUZZ_CHECK(code == 0 || code == 1 || code == 2 || code == 3 || code == 4);
  return 0;
}
