#include "CodePages.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "BuildSettings.h"
#include "CodePage.h"
#include "UntTavrel.h"

namespace UntTavrel::detail {

// Length of the well-formed UTF-8 sequence that starts at text[0], or 0 when
// none starts there (a stray continuation byte, an overlong form, a surrogate,
// a code point above U+10FFFF, a lead byte of a 5- or 6-byte form, a sequence
// cut short). Follows the table of well-formed byte sequences of Unicode.
std::size_t WellFormedLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Each malformed byte is replaced on its own.
constexpr std::size_t kMalformedStep = 1;

// The text with every byte that is not part of a well-formed sequence
// replaced by `replacement`; the input itself when it is all well formed.
std::string ReplaceMalformed(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = WellFormedLength(text);
    if (length == 0) {
      out.append(replacement);
      text.remove_prefix(kMalformedStep);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

bool IsWellFormed(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = WellFormedLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// One ISO-8859-1 character (U+0000 to U+00FF) as UTF-8.
void AppendLatin1Character(std::string& out, unsigned int cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) AppendLatin1Character(out, byte);
  return out;
}

std::string AsciiWithQuestionMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      text.remove_prefix(1);
    } else {
      out.push_back('?');
      const std::size_t length = WellFormedLength(text);
      text.remove_prefix(length == 0 ? kMalformedStep : length);
    }
  }
  return out;
}

// Runs iconv over the whole input into a string. `onInvalid` is called at a
// byte iconv refuses; it appends its replacement and gives how many input
// bytes to skip.
template <typename OnInvalid>
std::string Convert(const IconvHandle& handle, std::string_view input, OnInvalid onInvalid) {
  std::string out;
  RunIconv(
      handle, input, [&](const char* data, std::size_t size) { out.append(data, size); },
      [&](std::string_view rest) { return onInvalid(out, rest); });
  return out;
}

}  // namespace

IconvHandle::IconvHandle(const char* to, const char* from) noexcept : cd_(iconv_open(to, from)) {}

IconvHandle::~IconvHandle() {
  if (valid()) iconv_close(cd_);
}

const IconvHandle& CachedIconv(const char* to, const char* from) {
  struct Kept {
    std::string to, from;
    std::unique_ptr<IconvHandle> handle;
  };
  constexpr std::size_t kKept = 8;
  thread_local std::vector<Kept> kept;
  auto found = std::find_if(kept.begin(), kept.end(),
                            [&](const Kept& k) { return k.to == to && k.from == from; });
  if (found == kept.end()) {
    if (kept.size() == kKept) kept.erase(kept.begin());  // the oldest goes
    kept.push_back({to, from, std::make_unique<IconvHandle>(to, from)});
    found = kept.end() - 1;
  }
  const IconvHandle& handle = *found->handle;
  // Back to the initial state, whatever a conversion cut short left.
  if (handle.valid()) iconv(handle.get(), nullptr, nullptr, nullptr, nullptr);
  return handle;
}

std::string Utf8ToCodePage(std::string_view text, const char* codePage) {
  const IconvHandle& handle = CachedIconv(codePage, "UTF-8");
  if (!handle.valid()) return AsciiWithQuestionMarks(text);
  // iconv's own UTF-8 reader lets some malformed forms through; only
  // well-formed text reaches it, each malformed byte already one "?".
  std::string checked;
  if (!IsWellFormed(text)) {
    checked = ReplaceMalformed(text, "?");
    text = checked;
  }
  return Convert(handle, text, [](std::string& out, std::string_view rest) {
    out.push_back('?');
    if (rest.empty()) return std::size_t{0};
    const std::size_t length = WellFormedLength(rest);
    return length == 0 ? kMalformedStep : length;
  });
}

std::string CodePageToUtf8(std::string_view bytes, std::string_view charset) {
  if (charset.empty()) return Latin1ToUtf8(bytes);
  const std::string name(charset);
  const IconvHandle& handle = CachedIconv("UTF-8", name.c_str());
  if (!handle.valid()) return Latin1ToUtf8(bytes);
  std::string text = Convert(handle, bytes, [](std::string& out, std::string_view) {
    out.append(kReplacementCharacter);
    return std::size_t{1};
  });
  // Whatever the charset claims, the text given back is well-formed UTF-8
  // (glibc passes some malformed forms of "UTF-8" through unchanged).
  if (!IsWellFormed(text)) text = ReplaceMalformed(text, kReplacementCharacter);
  return text;
}

std::string CharsetOf(std::string_view contentType) {
  std::size_t pos = 0;
  while ((pos = contentType.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view param = contentType.substr(pos);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t'))
      param.remove_prefix(1);
    if (param.size() < 8) continue;
    std::string key(param.substr(0, 8));
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (key != "charset=") continue;
    std::string_view value = param.substr(8);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

}  // namespace UntTavrel::detail

namespace UntTavrel {

// Whether ASCII text is its own encoding in the code page, tried once on
// all of ASCII: a form's values are mostly digits and Latin letters, and
// an iconv conversion each was a tenth of a submit's own work.
CodePage::CodePage(std::string name) : name_(std::move(name)) {
  std::string ascii(128, '\0');
  for (std::size_t c = 0; c < ascii.size(); ++c) ascii[c] = static_cast<char>(c);
  asciiAsItself_ = detail::Utf8ToCodePage(ascii, name_.c_str()) == ascii;
}

std::optional<CodePage> CodePage::Open(std::string_view name) {
  std::string copy(name);
  if (copy.empty()) return std::nullopt;
  const detail::IconvHandle out(copy.c_str(), "UTF-8");
  const detail::IconvHandle in("UTF-8", copy.c_str());
  if (!out.valid() || !in.valid()) return std::nullopt;
  return CodePage(std::move(copy));
}

CodePage CodePage::BuildDefault() { return CodePage(detail::kBuildAnsiCodePage); }

std::string CodePage::Encode(std::string_view text) const {
  if (asciiAsItself_ && std::all_of(text.begin(), text.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);
  return detail::Utf8ToCodePage(text, name_.c_str());
}

std::string CodePage::Decode(std::string_view bytes) const {
  return detail::CodePageToUtf8(bytes, name_);
}

bool CodePage::Carries(std::string_view character) const {
  if (character.empty()) return true;
  if (character == "?") return true;
  const std::string bytes = Encode(character);
  // A character the code page cannot hold comes out as a lone "?".
  return bytes != "?" && Decode(bytes) == character;
}

std::string ToAnsiBytes(std::string_view text) {
  return detail::Utf8ToCodePage(text, detail::kBuildAnsiCodePage);
}

std::string FromAnsiBytes(std::string_view bytes) {
  return detail::CodePageToUtf8(bytes, detail::kBuildAnsiCodePage);
}

std::string ToAsciiBytes(std::string_view text) { return detail::AsciiWithQuestionMarks(text); }

}  // namespace UntTavrel
