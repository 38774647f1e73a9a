// The percent codecs: what EncodeUrl and EncodeFormValue give is printable
// ASCII with nothing of their escape sets left bare, DecodeUrl reads both
// back to the input exactly, and DecodeUrl takes any bytes at all.
#include <cstring>

#include "FuzzCheck.h"
#include "UntTavrel.h"

namespace {

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Every byte is printable ASCII outside `bare`, and each "%" starts an
// escape of two upper-case hex digits.
void CheckEscaped(const std::string& encoded, const char* bare) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    FUZZ_CHECK(c > 0x20 && c < 0x7F);
    FUZZ_CHECK(std::strchr(bare, c) == nullptr);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < encoded.size() && IsUpperHex(encoded[i + 1]) &&
                 IsUpperHex(encoded[i + 2]));
      i += 2;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzzsupport::Bytes(data, size);

  const std::string url = UntTavrel::EncodeUrl(bytes);
  CheckEscaped(url, "\"<>[\\]^_`{|}~");
  FUZZ_CHECK(UntTavrel::DecodeUrl(url) == bytes);

  const std::string form = UntTavrel::EncodeFormValue(bytes);
  CheckEscaped(form, "\"<>[\\]^_`{|}~&=+#");
  FUZZ_CHECK(UntTavrel::DecodeUrl(form) == bytes);
  // The form escape differs from the address escape only at & = + #.
  FUZZ_CHECK(form.size() >= url.size());

  // Any bytes: never more out than in.
  FUZZ_CHECK(UntTavrel::DecodeUrl(bytes).size() <= bytes.size());
  return 0;
}
