// CodePage: the gateway's ANSI code page, chosen at run time by its iconv
// name ("CP936", "GB18030", "UTF-8", ...).
//
// Texts are UTF-8 std::string; bytes are std::string holding the code
// page's bytes. A value is validated when it is made and immutable after,
// so it can be shared between threads (each conversion opens its own iconv
// descriptor).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace UntTavrel {

class CodePage {
 public:
  // The code page iconv knows by this name in both directions; nullopt when
  // it does not.
  static std::optional<CodePage> Open(std::string_view name);

  // The build's code page (ANSI_CODEPAGE, CP936 unless configured).
  static CodePage BuildDefault();

  const std::string& Name() const noexcept { return name_; }

  // The text in this code page; each character it cannot represent, and
  // each byte of malformed UTF-8, becomes one "?". Never fails.
  std::string Encode(std::string_view text) const;

  // Bytes in this code page read back as UTF-8; each byte that is not valid
  // there becomes U+FFFD. Never fails.
  std::string Decode(std::string_view bytes) const;

  // Whether the code page holds this one character (a single code point,
  // given as UTF-8) as itself, rather than as the "?" Encode() would give.
  bool Carries(std::string_view character) const;

 private:
  explicit CodePage(std::string name);
  std::string name_;
  // The code page writes every ASCII character as its own byte, so that
  // ASCII text is its own encoding (not UTF-16, UTF-7, EBCDIC or ISO-2022-KR).
  bool asciiAsItself_ = false;
};

// The content type an upload sends for a file, looked up by its extension
// without regard to case (".png" image/png, ".mid" audio/midi, ".txt"
// text/plain, ...); "application/octet-stream" for anything not in the table.
std::string ContentTypeFor(std::string_view path);

}  // namespace UntTavrel
