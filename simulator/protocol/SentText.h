// The bytes of a field a request sent, read as UTF-8 in the code page.
#pragma once

#include <string>
#include <string_view>

#include "CodePage.h"

namespace gatewaysim {

// As codePage.Decode(bytes), without iconv where it cannot change a thing:
// a value of ASCII letters, digits and ",-._ " alone (digests, challenges,
// CorpIDs, numbers, most login names and field names) is read as itself in
// a code page that reads each of those characters, alone and together, as
// itself (checked once per code page: not so in UTF-16, UTF-32 or EBCDIC;
// the characters that shift the stateful code pages, "+" "~" "&" and the
// controls, are left out). iconv opens a converter for each conversion,
// which was most of what reading a request cost.
std::string DecodeSent(const UntTavrel::CodePage& codePage, std::string_view bytes);
// The same, in place: a text that reads as itself is left as it is.
void DecodeSentInPlace(const UntTavrel::CodePage& codePage, std::string& text);

}  // namespace gatewaysim
