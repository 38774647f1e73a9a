/*
 * Converts between millisecond times and text. IsoLocalTime writes a time in the local zone with
 * its UTC offset. ParseTimeOrAgo reads "now", a duration back from the given now (through
 * ParseDuration), or a calendar date, and gives nullopt for other text.
 */
#include "Times.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <regex>

namespace journal {

std::string IsoLocalTime(Millis time) {
  // Rounds down, as division truncates towards zero: -1500 ms gives -1 - 1 = -2 seconds.
  const std::time_t seconds = static_cast<std::time_t>(time / 1000 - (time % 1000 < 0 ? 1 : 0));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const long offset = local.tm_gmtoff;
  // The sign is printed apart from the magnitude: an offset of -1800 seconds gives 30 minutes and
  // prints as -00:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // One number and one unit, so "90m" is 5,400,000 ms. Nine digits keep even days well inside
  // 64-bit milliseconds.
  static const std::regex duration(R"((\d{1,9})([smhd]))");
  std::cmatch m;
  if (!std::regex_match(text.begin(), text.end(), m, duration)) return std::nullopt;
  const long long n = std::stoll(m[1].str());
  switch (m[2].str()[0]) {
    case 's':
      return std::chrono::seconds(n);
    case 'm':
      return std::chrono::minutes(n);
    case 'h':
      return std::chrono::hours(n);
    default:
      return std::chrono::hours(24 * n);
  }
}

std::optional<Millis> ParseTimeOrAgo(std::string_view text, Millis now) {
  if (text == "now") return now;
  if (const auto ago = ParseDuration(text)) return now - ago->count();
  static const std::regex when(
      R"((\d{4})-(\d\d)-(\d\d)(?:[T ](\d\d):(\d\d)(?::(\d\d))?(Z|[+-]\d\d:?\d\d)?)?)");
  std::cmatch m;
  if (!std::regex_match(text.begin(), text.end(), m, when)) return std::nullopt;
  std::tm t{};
  t.tm_year = std::stoi(m[1].str()) - 1900;
  t.tm_mon = std::stoi(m[2].str()) - 1;
  t.tm_mday = std::stoi(m[3].str());
  if (m[4].matched) {
    t.tm_hour = std::stoi(m[4].str());
    t.tm_min = std::stoi(m[5].str());
  }
  if (m[6].matched) t.tm_sec = std::stoi(m[6].str());
  // Month 00 becomes -1 and passes here, but the comparison after the conversion refuses it.
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60) {
    return std::nullopt;
  }
  // Kept because timegm and mktime rewrite t with the normalized date.
  const int day = t.tm_mday, month = t.tm_mon;
  std::time_t seconds = 0;
  if (m[7].matched) {
    const std::string zone = m[7].str();
    long offset = 0;
    if (zone != "Z") {
      const int hours = std::stoi(zone.substr(1, 2));
      // Taken from the end, so "+0530" and "+05:30" both give 19800 seconds.
      const int minutes = std::stoi(zone.substr(zone.size() - 2));
      offset = (hours * 60L + minutes) * 60L * (zone[0] == '-' ? -1 : 1);
    }
    seconds = timegm(&t) - offset;
  } else {
    // Lets mktime work out whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    seconds = std::mktime(&t);
  }
  // mktime and timegm move 2025-02-30 to March: such a date is refused.
  if (seconds == static_cast<std::time_t>(-1) || t.tm_mday != day || t.tm_mon != month) {
    return std::nullopt;
  }
  return static_cast<Millis>(seconds) * 1000;
}

}  // namespace journal
