// A fresh directory under the system's temporary one, removed afterwards;
// and an environment variable set for a scope, restored afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace testsupport {

// Ties two side effects to object lifetimes: each constructor makes a change, a directory or an
// environment variable, and the destructor undoes it at scope end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "morvix-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the six trailing X's in place, so it needs a writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the semicolon, so the bytes are flushed before the path is
    // returned.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv can invalidate the pointer; stays empty if the variable was unset,
    // which differs from set to "".
    if (const char* before = std::getenv(name)) saved_ = before;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport
