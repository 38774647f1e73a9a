// The gateway's six address texts, built from the base address fixed at build
// time, in the order the protocol defines them.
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

// The addresses in force. Built once from the build's base address.
const GatewayAddresses& Addresses();

// Test seam: rebuilds the addresses from another base (a loopback peer on an
// ephemeral port). Not part of the public header; the program never calls it.
void SetBaseAddressForTesting(std::string_view base);

// Replaces each "%s" of the template, in order, by the next value.
std::string FillTemplate(std::string_view pattern, const std::vector<std::string>& values);

}  // namespace UntTavrel::detail
