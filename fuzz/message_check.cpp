// The pre-send check under any text: the parts it gives never exceed the
// limits (160 / 153 septets, 70 / 67 UTF-16 units), each part is as full as
// the next character allows (an extension character or a surrogate pair
// moves whole to the next part, never split), and the figures add up.
// Units are counted here from a GSM 03.38 table of our own.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <optional>
#include <string_view>

#include "CodePage.h"
#include "FuzzCheck.h"
#include "MessageCheck.h"

namespace {

// 3GPP TS 23.038's default alphabet, in the order of its table (0x1B, the
// escape to the extension table, stands as a space here and is never
// looked up as itself).
constexpr std::u32string_view kBasic =
    U"@\u00A3$\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\n\u00D8\u00F8\r\u00C5\u00E5"
    U"\u0394_\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E \u00C6\u00E6\u00DF\u00C9"
    U" !\"#\u00A4%&'()*+,-./0123456789:;<=>?"
    U"\u00A1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00C4\u00D6\u00D1\u00DC\u00A7"
    U"\u00BFabcdefghijklmnopqrstuvwxyz\u00E4\u00F6\u00F1\u00FC\u00E0";
// Its extension table: form feed ^ { } \ [ ~ ] | and the euro sign.
constexpr std::u32string_view kExtension = U"\f^{}\\[~]|\u20AC";

// Septets of a character in GSM-7, or nothing when it has none.
std::optional<std::size_t> Septets(char32_t c) {
  if (kExtension.find(c) != std::u32string_view::npos) return 2;
  if (c == U' ') return 1;
  const std::size_t at = kBasic.find(c);
  if (at != std::u32string_view::npos && at != 0x1B) return 1;
  return std::nullopt;
}

std::size_t Utf16Units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

std::vector<UntTavrel::CodePage> Pages() {
  std::vector<UntTavrel::CodePage> pages;
  for (const char* name : {"CP936", "GB18030", "UTF-8", "ISO-8859-1", "CP1252"}) {
    if (auto page = UntTavrel::CodePage::Open(name)) pages.push_back(*page);
  }
  return pages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<UntTavrel::CodePage> pages = Pages();
  FuzzedDataProvider input(data, size);
  const UntTavrel::CodePage& page =
      pages[input.ConsumeIntegralInRange<std::size_t>(0, pages.size() - 1)];
  const std::string text = input.ConsumeRemainingBytesAsString();

  const UntTavrel::TextCheck check = UntTavrel::CheckText(text, page);
  const std::vector<char32_t> typed = fuzzsupport::CodePoints(text);
  FUZZ_CHECK(check.characters == typed.size());
  FUZZ_CHECK(check.codePageBytes == check.bytes.size());
  FUZZ_CHECK(fuzzsupport::IsWellFormedUtf8(check.received));
  // What arrives has one character for each one typed (a "?" for each one
  // that does not arrive), so the positions of both line up.
  const std::vector<char32_t> received = fuzzsupport::CodePoints(check.received);
  FUZZ_CHECK(received.size() == typed.size());
  for (const auto& c : check.notCarried) {
    FUZZ_CHECK(c.index < typed.size());
    FUZZ_CHECK(received[c.index] == U'?');
  }

  // The encoding and each character's units.
  bool gsm = true;
  for (char32_t c : received) gsm = gsm && Septets(c).has_value();
  FUZZ_CHECK((check.encoding == UntTavrel::HandsetEncoding::Gsm7) == gsm);
  FUZZ_CHECK(check.forcesUcs2.empty() == gsm);
  for (const auto& c : check.forcesUcs2) {
    FUZZ_CHECK(c.index < received.size() && !Septets(received[c.index]));
  }
  std::vector<std::size_t> units;
  std::size_t total = 0;
  for (char32_t c : received) {
    units.push_back(gsm ? *Septets(c) : Utf16Units(c));
    total += units.back();
  }
  FUZZ_CHECK(check.units == total);

  // The parts: one when it fits, else full parts of the split size.
  const std::size_t single = gsm ? 160 : 70, split = gsm ? 153 : 67;
  const auto& starts = check.partStarts;
  FUZZ_CHECK(starts.size() == check.parts);
  FUZZ_CHECK(!starts.empty() && starts[0] == 0);
  if (total <= single) {
    FUZZ_CHECK(check.parts == 1);
    FUZZ_CHECK(check.left == single - total);
    return 0;
  }
  for (std::size_t p = 0; p < starts.size(); ++p) {
    const std::size_t begin = starts[p];
    const std::size_t end = p + 1 < starts.size() ? starts[p + 1] : units.size();
    FUZZ_CHECK(begin < end && end <= units.size());
    std::size_t used = 0;
    for (std::size_t i = begin; i < end; ++i) used += units[i];
    FUZZ_CHECK(used <= split);
    if (p + 1 < starts.size()) {
      // Full: the next character would not have fitted.
      FUZZ_CHECK(used + units[end] > split);
    } else {
      FUZZ_CHECK(check.left == split - used);
    }
  }
  return 0;
}
