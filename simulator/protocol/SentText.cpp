#include "protocol/SentText.h"

#include <algorithm>
#include <array>

namespace gatewaysim {
namespace {

constexpr std::string_view kPlain =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz,-._ ";

// kPlain as a table by byte: a search of kPlain for each byte of each field
// cost more than the rest of the check.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (const char c : kPlain) plain[static_cast<unsigned char>(c)] = true;
  return plain;
}();

bool IsPlain(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return kPlainBytes[static_cast<unsigned char>(c)]; });
}

bool ReadsPlainAsItself(const UntTavrel::CodePage& codePage) {
  if (codePage.Decode(kPlain) != kPlain) return false;
  for (const char c : kPlain) {
    const std::string_view one(&c, 1);
    if (codePage.Decode(one) != one) return false;
  }
  return true;
}

// Whether the code page reads these bytes as themselves, known without
// converting them.
bool ReadsAsSent(const UntTavrel::CodePage& codePage, std::string_view bytes) {
  // One code page is in use at a time; the answer for it is kept per thread.
  thread_local std::string checkedName;
  thread_local bool plainAsItself = false;
  if (!IsPlain(bytes)) return false;
  if (checkedName != codePage.Name()) {
    plainAsItself = ReadsPlainAsItself(codePage);
    checkedName = codePage.Name();
  }
  return plainAsItself;
}

}  // namespace

std::string DecodeSent(const UntTavrel::CodePage& codePage, std::string_view bytes) {
  return ReadsAsSent(codePage, bytes) ? std::string(bytes) : codePage.Decode(bytes);
}

void DecodeSentInPlace(const UntTavrel::CodePage& codePage, std::string& text) {
  if (!ReadsAsSent(codePage, text)) text = codePage.Decode(text);
}

}  // namespace gatewaysim
