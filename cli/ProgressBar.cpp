/*
 * Draws a progress line on stderr and redraws it in place: Update turns byte counts into a
 * fraction and figures, and Show draws them. The shared showing_ tells End and Clear whether there
 * is a drawn line to finish or wipe.
 */
#include "ProgressBar.h"

#include <cstdio>
#include <iostream>

namespace cli {

namespace {

std::string HumanBytes(double bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 1024.0 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  }
  return text;
}

}  // namespace

void ProgressBar::Start(std::string label) {
  End();
  label_ = std::move(label);
  start_ = std::chrono::steady_clock::now();
  // Back to the clock's epoch, so the last bar's drawing time does not hold back the new one's
  // first.
  shown_ = {};
}

void ProgressBar::Update(std::uint64_t sent, std::uint64_t total) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
  // A total of 0 counts as full, which avoids dividing by zero.
  const double fraction = total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 1;
  Show(fraction,
       HumanBytes(static_cast<double>(sent)) + " / " + HumanBytes(static_cast<double>(total)) +
           "  " + HumanBytes(rate) + "/s",
       sent >= total);
}

void ProgressBar::Show(double fraction, const std::string& figures, bool last) {
  const auto now = std::chrono::steady_clock::now();
  if (!last && now - shown_ < std::chrono::milliseconds(100)) return;
  shown_ = now;
  constexpr int kWidth = 24;
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar = "\r" + label_ + " [";
  // At 0.5, filled is 12: twelve '#', a '>' and eleven spaces. At 1 it is 24 and no '>' appears.
  for (int i = 0; i < kWidth; ++i) bar += i < filled ? '#' : (i == filled ? '>' : ' ');
  bar += "] " + figures + "\x1b[K";
  std::cerr << bar << std::flush;
  showing_ = true;
}

void ProgressBar::End() {
  if (showing_) std::cerr << "\n" << std::flush;
  showing_ = false;
}

void ProgressBar::Clear() {
  if (showing_) std::cerr << "\r\x1b[K";
  showing_ = false;
}

}  // namespace cli
