#include "MessageCheck.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "CodePages.h"

namespace UntTavrel {
namespace {

// Marks a byte that starts no well-formed sequence; reported as U+FFFD.
constexpr char32_t kMalformed = 0x110000;
constexpr char32_t kReplacement = 0xFFFD;

// Decodes well-formed UTF-8 (the table of well-formed byte sequences of
// Unicode: no overlong forms, no surrogates, nothing above U+10FFFF); every
// other byte on its own gives kMalformed. CodePage::Encode replaces exactly
// those bytes by one "?" each, so positions here line up with its output.
std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = detail::WellFormedLength(text);
    if (length == 0) {
      out.push_back(kMalformed);
      text.remove_prefix(1);
      continue;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The lead byte keeps 7, 5, 4 or 3 bits; each continuation byte 6.
    char32_t cp = length == 1 ? byte(0) : byte(0) & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3Fu);
    out.push_back(cp);
    text.remove_prefix(length);
  }
  return out;
}

// One code point as UTF-8 into `out`; gives the number of bytes (1 to 4).
std::size_t PutUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

std::string EncodeUtf8(char32_t cp) {
  char bytes[4];
  return std::string(bytes, PutUtf8(cp, bytes));
}

// Adds the character at `index` to `list`, built in place.
void Note(std::vector<CheckedCharacter>& list, std::size_t index, char32_t cp) {
  if (cp == kMalformed) cp = kReplacement;
  CheckedCharacter& noted = list.emplace_back();
  noted.index = index;
  noted.codePoint = cp;
  char utf8[4];
  noted.character.assign(utf8, PutUtf8(cp, utf8));
}

// Septets a character takes in the GSM 03.38 default alphabet: 1 for the
// basic table, 2 for the extension table (escape and the character), 0 when
// the alphabet does not have it.
constexpr std::array<unsigned char, 128> kGsmAscii = [] {
  std::array<unsigned char, 128> table{};
  for (int c = 0x20; c < 0x7F; ++c) table[c] = 1;
  table['\n'] = 1;
  table['\r'] = 1;
  table['`'] = 0;  // not in the alphabet
  for (unsigned char c : {'^', '{', '}', '\\', '[', '~', ']', '|'}) table[c] = 2;
  table['\f'] = 2;
  return table;
}();

int GsmSeptets(char32_t cp) {
  if (cp < 0x80) return kGsmAscii[cp];
  switch (cp) {
    // Latin-1 letters and signs of the basic table.
    case 0x00A1:  // ¡
    case 0x00A3:  // £
    case 0x00A4:  // ¤
    case 0x00A5:  // ¥
    case 0x00A7:  // §
    case 0x00BF:  // ¿
    case 0x00C4:  // Ä
    case 0x00C5:  // Å
    case 0x00C6:  // Æ
    case 0x00C7:  // Ç
    case 0x00C9:  // É
    case 0x00D1:  // Ñ
    case 0x00D6:  // Ö
    case 0x00D8:  // Ø
    case 0x00DC:  // Ü
    case 0x00DF:  // ß
    case 0x00E0:  // à
    case 0x00E4:  // ä
    case 0x00E5:  // å
    case 0x00E6:  // æ
    case 0x00E8:  // è
    case 0x00E9:  // é
    case 0x00EC:  // ì
    case 0x00F1:  // ñ
    case 0x00F2:  // ò
    case 0x00F6:  // ö
    case 0x00F8:  // ø
    case 0x00F9:  // ù
    case 0x00FC:  // ü
    // Greek capitals of the basic table.
    case 0x0393:  // Γ
    case 0x0394:  // Δ
    case 0x0398:  // Θ
    case 0x039B:  // Λ
    case 0x039E:  // Ξ
    case 0x03A0:  // Π
    case 0x03A3:  // Σ
    case 0x03A6:  // Φ
    case 0x03A8:  // Ψ
    case 0x03A9:  // Ω
      return 1;
    case 0x20AC:  // € (extension table)
      return 2;
    default:
      return 0;
  }
}

struct Split {
  std::size_t parts = 0;
  std::size_t left = 0;
  std::vector<std::size_t> starts;
};

// Splits characters into parts by their width in units: all in one part when
// the total fits `single`, else parts of `each`, a character never divided.
template <typename Width>
Split SplitIntoParts(const std::vector<char32_t>& text, Width width, std::size_t total,
                     std::size_t single, std::size_t each) {
  Split split;
  split.starts.push_back(0);
  if (total <= single) {
    split.parts = 1;
    split.left = single - total;
    return split;
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t w = width(text[i]);
    if (used + w > each) {
      split.starts.push_back(i);
      used = 0;
    }
    used += w;
  }
  split.parts = split.starts.size();
  split.left = each - used;
  return split;
}

std::size_t Utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

constexpr std::size_t kGsmSinglePart = 160, kGsmPerPart = 153;
constexpr std::size_t kUcs2SinglePart = 70, kUcs2PerPart = 67;

// The typed characters in the code page, byte for byte what CodePage::Encode
// gives for the text (a "?" for each malformed byte and each character the
// code page cannot hold, the same state resets), but converted from code
// points: glibc then runs one conversion step instead of two, and a refused
// character costs nothing extra, where from UTF-8 it makes iconv convert its
// whole look-ahead again. Nullopt when iconv cannot convert from code points.
std::optional<std::string> EncodeCodePoints(const std::vector<char32_t>& typed,
                                            const std::string& codePage) {
  static_assert(sizeof(wchar_t) == sizeof(char32_t), "WCHAR_T is UCS-4 here");
  const detail::IconvHandle& handle = detail::CachedIconv(codePage.c_str(), "WCHAR_T");
  if (!handle.valid()) return std::nullopt;
  std::vector<wchar_t> input(typed.size());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    input[i] = static_cast<wchar_t>(typed[i] == kMalformed ? U'?' : typed[i]);
  }
  std::string out;
  out.reserve(typed.size() * 2);
  bool cut = false;
  detail::RunIconv(
      handle,
      std::string_view(reinterpret_cast<const char*>(input.data()), input.size() * sizeof(wchar_t)),
      [&](const char* data, std::size_t size) { out.append(data, size); },
      [&](std::string_view rest) {
        cut = cut || rest.size() < sizeof(wchar_t);  // never for whole code points
        out.push_back('?');
        return sizeof(wchar_t);
      });
  if (cut) return std::nullopt;
  return out;
}

// The bytes read back as code points, and as UTF-8 text, as CodePage::Decode
// reads them (U+FFFD for each byte that is not valid in the code page);
// converted to code points directly for the same reason as above. False when
// iconv cannot convert to code points.
bool DecodeToCodePoints(std::string_view bytes, const std::string& codePage,
                        std::vector<char32_t>& codePoints, std::string& text) {
  const detail::IconvHandle& handle = detail::CachedIconv("WCHAR_T", codePage.c_str());
  if (!handle.valid()) return false;
  codePoints.clear();
  codePoints.reserve(bytes.size());
  detail::RunIconv(
      handle, bytes,
      [&](const char* data, std::size_t size) {
        // Only Unicode scalar values go on: the text given back is well formed.
        for (const char* unit = data; unit + sizeof(wchar_t) <= data + size;
             unit += sizeof(wchar_t)) {
          const auto cp = static_cast<char32_t>(*reinterpret_cast<const wchar_t*>(unit));
          const bool scalar = cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF);
          codePoints.push_back(scalar ? cp : kReplacement);
        }
      },
      [&](std::string_view) {
        codePoints.push_back(kReplacement);
        return std::size_t{1};
      });
  text.resize(codePoints.size() * 4);
  std::size_t length = 0;
  for (char32_t cp : codePoints) length += PutUtf8(cp, text.data() + length);
  text.resize(length);
  return true;
}

}  // namespace

const char* EncodingName(HandsetEncoding encoding) noexcept {
  return encoding == HandsetEncoding::Gsm7 ? "GSM-7" : "UCS-2";
}

std::string CodePointLabel(char32_t codePoint) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(codePoint));
  return buffer;
}

TextCheck CheckText(std::string_view text, const CodePage& codePage) noexcept {
  TextCheck check;
  const std::vector<char32_t> typed = DecodeUtf8(text);
  check.characters = typed.size();

  // The round trip: the whole text once each way.
  check.codePage = codePage.Name();
  std::optional<std::string> bytes = EncodeCodePoints(typed, check.codePage);
  check.bytes = bytes ? std::move(*bytes) : codePage.Encode(text);
  check.codePageBytes = check.bytes.size();
  std::vector<char32_t> arriving;
  if (!DecodeToCodePoints(check.bytes, check.codePage, arriving, check.received)) {
    check.received = codePage.Decode(check.bytes);
    arriving = DecodeUtf8(check.received);
  }

  // What the gateway gets at each position of the typed text. When the read
  // back text has as many characters as the typed one (every code page that
  // maps one character to one character), they are compared in place. A code
  // page that composes or splits characters on the way (CP1258 joins a
  // letter and a combining accent) is asked character by character instead,
  // once per distinct code point.
  if (arriving.size() == typed.size()) {
    for (std::size_t i = 0; i < typed.size(); ++i) {
      if (arriving[i] != typed[i]) Note(check.notCarried, i, typed[i]);
    }
  } else {
    arriving.assign(typed.size(), U'?');
    std::unordered_map<char32_t, bool> carries;
    for (std::size_t i = 0; i < typed.size(); ++i) {
      const char32_t cp = typed[i];
      bool carried = false;
      if (cp != kMalformed) {
        const auto found = carries.find(cp);
        carried = found != carries.end()
                      ? found->second
                      : carries.emplace(cp, codePage.Carries(EncodeUtf8(cp))).first->second;
      }
      if (carried) {
        arriving[i] = cp;
      } else {
        Note(check.notCarried, i, cp);
      }
    }
  }

  // The handset encoding of what arrives.
  std::size_t septets = 0, outside = 0;
  for (char32_t cp : arriving) {
    const int w = GsmSeptets(cp);
    septets += static_cast<std::size_t>(w);
    outside += w == 0;
  }
  Split split;
  if (outside == 0) {
    check.encoding = HandsetEncoding::Gsm7;
    check.units = septets;
    split = SplitIntoParts(
        arriving, [](char32_t cp) { return static_cast<std::size_t>(GsmSeptets(cp)); }, septets,
        kGsmSinglePart, kGsmPerPart);
  } else {
    check.encoding = HandsetEncoding::Ucs2;
    check.forcesUcs2.reserve(outside);
    std::size_t units = 0;
    for (std::size_t i = 0; i < arriving.size(); ++i) {
      if (GsmSeptets(arriving[i]) == 0) Note(check.forcesUcs2, i, arriving[i]);
      units += Utf16Units(arriving[i]);
    }
    check.units = units;
    split = SplitIntoParts(arriving, Utf16Units, units, kUcs2SinglePart, kUcs2PerPart);
  }
  check.parts = split.parts;
  check.left = split.left;
  check.partStarts = std::move(split.starts);

  check.normalFitsOnePart = check.parts == 1;
  check.longParts = check.parts;
  return check;
}

}  // namespace UntTavrel
