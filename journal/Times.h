// Times as the journal's readers write and take them: ISO 8601 with the
// offset from UTC, durations such as "2h", dates such as "2025-03-01".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Journal.h"

namespace journal {

// "2025-03-01T14:05:09+08:00": the local time, to the second, with its offset.
std::string IsoLocalTime(Millis time);

// A whole number and a unit: "90s", "30m", "2h", "7d"; nullopt for anything
// else (no unit, a fraction, a sign, a number too large).
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

// A point in time: "now" (`now` itself); a duration back from `now` ("2h");
// a date ("2025-03-01", local midnight); or a date and time
// ("2025-03-01T14:05", seconds optional, "T" or a space between), local
// unless it ends in "Z" or an offset ("+08:00", "+0800"). nullopt for
// anything else.
std::optional<Millis> ParseTimeOrAgo(std::string_view text, Millis now);

}  // namespace journal
