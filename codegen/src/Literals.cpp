#include "Literals.h"

#include <cstdio>

#include "CodePage.h"
#include "UntTavrel.h"

namespace codegen::detail {
namespace {

// One code point of well-formed UTF-8 at text[i]; advances i.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

// Characters that end a line in some language, or that make a line of code
// read otherwise than it runs: written as escapes wherever they appear.
bool IsTreacherous(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// \r \n \t by name, where the language has those escapes (all of ours do).
const char* NamedEscape(char32_t cp) {
  switch (cp) {
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// A treacherous or (Java) non-ASCII character, `utf8` its bytes, as an
// escape of the language.
std::string Escape(Language language, char32_t cp, std::string_view utf8) {
  if (const char* named = NamedEscape(cp)) return named;
  switch (language) {
    case Language::Java:
      // Octal, never \u: the compiler turns \u000a into a line break before
      // it reads the string.
      if (cp < 0x80) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(cp));
        return octal;
      }
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        return "\\u" + Hex(0xD800 + (v >> 10), 4) + "\\u" + Hex(0xDC00 + (v & 0x3FF), 4);
      }
      return "\\u" + Hex(cp, 4);
    case Language::Shell: {
      // Bytes: bash's \u depends on the locale the script runs in.
      std::string out;
      for (unsigned char b : utf8) out += "\\x" + Hex(b, 2);
      return out;
    }
    case Language::Php:
      return cp < 0x80 ? "\\x" + Hex(cp, 2) : "\\u{" + Hex(cp, 4) + "}";
    case Language::Go:
      // In Go "\x80" is a byte, not a character: above ASCII only \u.
      return cp < 0x80 ? "\\x" + Hex(cp, 2) : "\\u" + Hex(cp, 4);
    case Language::Python:
    case Language::Node:
      return cp < 0x100 ? "\\x" + Hex(cp, 2) : "\\u" + Hex(cp, 4);
  }
  return {};
}

}  // namespace

bool IsUtf8(std::string_view text) {
  static const std::optional<UntTavrel::CodePage> utf8 = UntTavrel::CodePage::Open("UTF-8");
  return utf8 && utf8->Decode(text) == text;
}

std::string Quote(Language language, std::string_view text) {
  std::string out;
  const char quote =
      language == Language::Python || language == Language::Node || language == Language::Shell
          ? '\''
          : '"';
  out += language == Language::Shell ? "$'" : std::string(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = NextCodePoint(text, i);
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '$' && language == Language::Php) {
      out += "\\$";
    } else if (IsTreacherous(cp) || (language == Language::Java && cp >= 0x80)) {
      out += Escape(language, cp, text.substr(start, i - start));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += quote;
  return out;
}

std::string CommentText(Language language, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = NextCodePoint(text, i);
    if (cp == '\\') {
      out += "\\\\";
    } else if (IsTreacherous(cp)) {
      if (const char* named = NamedEscape(cp)) {
        out += named;
      } else {
        out += cp < 0x100 ? "\\x" + Hex(cp, 2) : "\\u" + Hex(cp, 4);
      }
    } else if (language == Language::Php && cp == '?' && i < text.size() && text[i] == '>') {
      out += "?\\x3e";
      ++i;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string PercentEncoded(std::string_view bytes) { return UntTavrel::EncodeFormValue(bytes); }

}  // namespace codegen::detail
