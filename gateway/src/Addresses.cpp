/*
 * Joins the gateway's fixed paths to a base address and fills their "%s" places with values,
 * copied in unescaped.
 */
#include "Addresses.h"

namespace UntTavrel::detail {

GatewayAddresses BuildAddresses(std::string_view base) {
  const std::string b(base);
  // Positional: the order must match the struct's fields. A base ending in "/" would give
  // "//sms/".
  return GatewayAddresses{
      b + "/sms/getMD5str/",
      b + "/sms/getReport/?CorpID=%s&LoginName=%s&Password=%s&MD5str=%s",
      b + "/sms/getMo/?CorpID=%s&LoginName=%s&Password=%s&MD5str=%s&MsgFormat=%s",
      b + "/sms/putMt/",
      "CorpID=%s&LoginName=%s&Password=%s&MD5str=%s&MsgFormat=%s&Mobs=%s&MmsTitle=%s&Msg=%s"
      "&MTLevel=%s&SubNumber=%s&LinkID=%s",
      b + "/sms/FileUpLoad/",
  };
}

std::string FillTemplate(std::string_view pattern, const std::vector<std::string>& values) {
  std::size_t size = pattern.size();
  for (const std::string& v : values) size += v.size();
  std::string out;
  out.reserve(size);  // once: 10,000 numbers make a value of 140 KB
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    // Inserted values are not scanned again: "a=%s&b=%s" with "%s" and "x" gives "a=%s&b=x". Once
    // the values run out, "%s" stays as text.
    if (pattern.compare(pos, 2, "%s") == 0 && next < values.size()) {
      out.append(values[next++]);
      pos += 2;
    } else {
      out.push_back(pattern[pos++]);
    }
  }
  return out;
}

}  // namespace UntTavrel::detail
