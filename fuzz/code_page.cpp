// Code-page conversion both ways, under any charset name: the bytes given
// back as text are always well-formed UTF-8; text into a code page never
// fails, is plain ASCII when iconv does not know the page, and well-formed
// UTF-8 into UTF-8 is itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>

#include "CodePage.h"
#include "CodePages.h"
#include "FuzzCheck.h"
#include "UntTavrel.h"

namespace {

// Pages the gateway may speak, stateful and multi-byte ones among them.
constexpr std::array<const char*, 20> kNames{
    "CP936",  "GB18030",         "GBK",           "UTF-8",       "ISO-8859-1",
    "UTF-16", "UTF-32",          "UTF-7",         "BIG5-HKSCS",  "SHIFT_JIS",
    "EUC-JP", "ISO-2022-CN-EXT", "ISO-2022-JP-3", "ISO-2022-KR", "CP1252",
    "IBM037", "UTF-16LE",        "CP949",         "TSCII",       "UTF-8//IGNORE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // A known name or any bytes at all as the name.
  const std::string name =
      input.ConsumeBool()
          ? std::string(kNames[input.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)])
          : input.ConsumeRandomLengthString(24);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  const std::string text = UntTavrel::detail::CodePageToUtf8(bytes, name);
  FUZZ_CHECK(fuzzsupport::IsWellFormedUtf8(text));

  const std::string encoded = UntTavrel::detail::Utf8ToCodePage(bytes, name.c_str());
  if (name.find('\0') == std::string::npos) {
    if (const auto page = UntTavrel::CodePage::Open(name)) {
      FUZZ_CHECK(fuzzsupport::IsWellFormedUtf8(page->Decode(encoded)));
    } else {
      const UntTavrel::detail::IconvHandle out(name.c_str(), "UTF-8");
      if (!out.valid()) {
        for (unsigned char c : encoded) FUZZ_CHECK(c < 0x80);
      }
    }
  }
  if (name == "UTF-8" && fuzzsupport::IsWellFormedUtf8(bytes)) FUZZ_CHECK(encoded == bytes);

  const std::string ascii = UntTavrel::ToAsciiBytes(bytes);
  for (unsigned char c : ascii) FUZZ_CHECK(c < 0x80);
  FUZZ_CHECK(ascii.size() == fuzzsupport::CodePoints(bytes).size());
  return 0;
}
