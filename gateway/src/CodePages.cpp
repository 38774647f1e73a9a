#include "CodePages.h"

#include <cerrno>
#include <vector>

#include "BuildSettings.h"
#include "UntTavrel.h"

namespace UntTavrel::detail {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence that starts at text[0], or 1 when it is not a
// well-formed sequence (so that a malformed byte is skipped on its own).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 1;
  }
  if (text.size() < length) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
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
      text.remove_prefix(Utf8SequenceLength(text));
    }
  }
  return out;
}

// Runs iconv over the whole input. `onInvalid` is called at a byte iconv
// refuses; it appends its replacement and gives how many input bytes to skip.
template <typename OnInvalid>
std::string Convert(const IconvHandle& handle, std::string_view input, OnInvalid onInvalid) {
  std::string out;
  std::vector<char> buffer(4096);
  auto* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  while (true) {
    char* outPtr = buffer.data();
    std::size_t outLeft = buffer.size();
    const std::size_t rc =
        iconv(handle.get(), inLeft > 0 ? &in : nullptr, &inLeft, &outPtr, &outLeft);
    out.append(buffer.data(), buffer.size() - outLeft);
    if (rc != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) {
        // Flush any shift state, then stop.
        outPtr = buffer.data();
        outLeft = buffer.size();
        iconv(handle.get(), nullptr, nullptr, &outPtr, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
        return out;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (an incomplete sequence at the end): replace and skip.
    const std::size_t skip = onInvalid(out, std::string_view(in, inLeft));
    in += skip;
    inLeft -= skip;
    iconv(handle.get(), nullptr, nullptr, nullptr, nullptr);  // reset state
    if (inLeft == 0) return out;
  }
}

}  // namespace

IconvHandle::IconvHandle(const char* to, const char* from) noexcept : cd_(iconv_open(to, from)) {}

IconvHandle::~IconvHandle() {
  if (valid()) iconv_close(cd_);
}

std::string Utf8ToCodePage(std::string_view text, const char* codePage) {
  const IconvHandle handle(codePage, "UTF-8");
  if (!handle.valid()) return AsciiWithQuestionMarks(text);
  return Convert(handle, text, [](std::string& out, std::string_view rest) {
    out.push_back('?');
    return Utf8SequenceLength(rest);
  });
}

std::string CodePageToUtf8(std::string_view bytes, std::string_view charset) {
  if (charset.empty()) return Latin1ToUtf8(bytes);
  const std::string name(charset);
  const IconvHandle handle("UTF-8", name.c_str());
  if (!handle.valid()) return Latin1ToUtf8(bytes);
  return Convert(handle, bytes, [](std::string& out, std::string_view) {
    out.append(kReplacementCharacter);
    return std::size_t{1};
  });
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

std::string ToAnsiBytes(std::string_view text) {
  return detail::Utf8ToCodePage(text, detail::kBuildAnsiCodePage);
}

std::string FromAnsiBytes(std::string_view bytes) {
  return detail::CodePageToUtf8(bytes, detail::kBuildAnsiCodePage);
}

std::string ToAsciiBytes(std::string_view text) { return detail::AsciiWithQuestionMarks(text); }

}  // namespace UntTavrel
