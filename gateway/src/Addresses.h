// The gateway's six address texts, built from a base address, in the order
// the protocol defines them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace UntTavrel::detail {

struct GatewayAddresses {
  std::string challenge;   // GET, the challenge text
  std::string report;      // GET template: CorpID LoginName Password MD5str
  std::string mo;          // GET template: ... MsgFormat
  std::string submit;      // POST, the form body below
  std::string submitBody;  // form template, eleven fields
  std::string upload;      // POST, multipart/form-data
};

// The six texts for a base address such as "http://127.0.0.1:8765".
GatewayAddresses BuildAddresses(std::string_view base);

// Replaces each "%s" of the template, in order, by the next value.
std::string FillTemplate(std::string_view pattern, const std::vector<std::string>& values);

}  // namespace UntTavrel::detail
