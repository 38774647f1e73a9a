// A progress bar on stderr: a label, a bar and figures after it (an
// upload's bytes sent of the whole and the rate), redrawn at most every
// 100 ms on one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cli {

class ProgressBar {
 public:
  // Starts a new bar named `label` (the one before it ends).
  void Start(std::string label);
  // Draws the bar for `sent` bytes of `total`.
  void Update(std::uint64_t sent, std::uint64_t total);
  // Draws the bar `fraction` full with `figures` after it; at most every
  // 100 ms unless `last`.
  void Show(double fraction, const std::string& figures, bool last);
  // Ends the bar's line if one is showing.
  void End();
  // Wipes the bar's line so that other text can take it; the next Update
  // draws it again.
  void Clear();

 private:
  std::string label_;
  bool showing_ = false;
  std::chrono::steady_clock::time_point start_{}, shown_{};
};

}  // namespace cli
