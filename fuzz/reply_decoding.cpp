// A reply as the client reads it: the charset taken from any Content-Type
// value, the body read in it. The text is well-formed UTF-8 whatever the
// header names, and a reply without a usable charset is read as ISO-8859-1,
// one character per byte.
#include "CodePages.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::Bytes(data, size);
  // The header's value up to the first line end, the body after it.
  const std::size_t end = input.find('\n');
  const std::string_view contentType = input.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? "" : input.substr(end + 1);

  const std::string charset = UntTavrel::detail::CharsetOf(contentType);
  FUZZ_CHECK(charset.size() <= contentType.size());
  FUZZ_CHECK(contentType.find(charset) != std::string_view::npos);

  const std::string text = UntTavrel::detail::CodePageToUtf8(body, charset);
  FUZZ_CHECK(fuzzsupport::IsWellFormedUtf8(text));
  if (charset.empty()) {
    FUZZ_CHECK(fuzzsupport::CodePoints(text).size() == body.size());
  }
  return 0;
}
