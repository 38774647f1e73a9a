#include "TerminalText.h"

#include <cstdio>

namespace UntTavrel {
namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

// The code point of a bidirectional embedding, override or isolate that
// starts `text` in UTF-8 (E2 80 AA..AE or E2 81 A6..A9), or 0: they reorder
// what follows them on the line, so that a message can show a number or a
// word other than the one it holds.
unsigned BidiControlAt(std::string_view text) {
  if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xE2) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  const auto third = static_cast<unsigned char>(text[2]);
  if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
      (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
    return 0x2000u + ((second & 0x3Fu) << 6) + (third & 0x3Fu);
  }
  return 0;
}

}  // namespace

std::string ForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool next = i + 1 < text.size();
    const auto following = next ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\n' || c == '\t' || (c == '\r' && following == '\n')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, "\\x%02X", c);
    } else if (c == 0xC2 && next && following >= 0x80 && following <= 0x9F) {
      // A C1 control in UTF-8: C2 followed by its code point's low byte.
      AppendEscape(out, "\\u%04X", following);
      ++i;
    } else if (const unsigned bidi = BidiControlAt(text.substr(i))) {
      AppendEscape(out, "\\u%04X", bidi);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace UntTavrel
