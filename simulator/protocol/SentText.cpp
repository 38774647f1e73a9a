#include "protocol/SentText.h"

#include <algorithm>

namespace gatewaysim {
namespace {

constexpr std::string_view kPlain =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz,-._ ";

bool IsPlain(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return kPlain.find(c) != std::string_view::npos; });
}

bool ReadsPlainAsItself(const UntTavrel::CodePage& codePage) {
  if (codePage.Decode(kPlain) != kPlain) return false;
  for (const char c : kPlain) {
    const std::string_view one(&c, 1);
    if (codePage.Decode(one) != one) return false;
  }
  return true;
}

}  // namespace

std::string DecodeSent(const UntTavrel::CodePage& codePage, std::string_view bytes) {
  // One code page is in use at a time; the answer for it is kept per thread.
  thread_local std::string checkedName;
  thread_local bool plainAsItself = false;
  if (!IsPlain(bytes)) return codePage.Decode(bytes);
  if (checkedName != codePage.Name()) {
    plainAsItself = ReadsPlainAsItself(codePage);
    checkedName = codePage.Name();
  }
  return plainAsItself ? std::string(bytes) : codePage.Decode(bytes);
}

}  // namespace gatewaysim
