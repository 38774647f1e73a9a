// What the tests of morvix as a process share: a fresh directory per test
// (HOME, the cache and the data folder of the child, so that the journal
// is the test's own), the child's environment for a gateway, and a
// simulator started on first use.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Process.h"
#include "support/SimulatorFixture.h"

namespace testsupport {

namespace fs = std::filesystem;

// A fresh directory for one test: HOME and the cache of the child.
class ChildDir {
 public:
  ChildDir() {
    std::string pattern = (fs::temp_directory_path() / "morvix-cli-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ChildDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes, int mode = 0600) const {
    const std::string path = *this / name;
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }

 private:
  fs::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CliTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env(const std::string& gateway,
                                         const std::string& password = kDemoPassword) const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", temp_ / "home"},
        {"XDG_CACHE_HOME", temp_ / "cache"},
        // The journal's default folder: the test's own, never the user's.
        {"XDG_DATA_HOME", temp_ / "data"},
        {"MORVIX_GATEWAY", gateway},
        {"MORVIX_CORP", kDemoCorp},
        {"MORVIX_LOGIN", kDemoLogin},
        {"NO_PROXY", "*"},
    };
    if (!password.empty()) env["MORVIX_PASSWORD"] = password;
    return env;
  }
  Finished Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& input = "") {
    Child child(MORVIX_CLI, args, env, input);
    return child.Wait();
  }
  Finished RunSim(const std::vector<std::string>& args, const std::string& input = "") {
    return Run(args, Env(Simulator().BaseAddress()), input);
  }
  gatewaysim::Simulator& Simulator() {
    if (!simulator_) simulator_ = StartSimulator();
    return *simulator_;
  }

  ChildDir temp_;
  std::unique_ptr<gatewaysim::Simulator> simulator_;
};

}  // namespace testsupport
