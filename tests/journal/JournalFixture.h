// A journal file of its own for each test, in a fresh folder under the
// temporary directory (never the user's own journal), removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Journal.h"

namespace testsupport {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("morvix-journal-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline const journal::Account kAccount{"http://127.0.0.1:8765", "1001", "demo"};

// Opens (creating) the journal FILE; throws (failing the test) when it
// cannot.
inline journal::Journal OpenJournal(const std::filesystem::path& file,
                                    journal::OpenOptions options = {}) {
  auto opened = journal::Journal::Open(file, std::move(options));
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

}  // namespace testsupport
