// The checks a gateway's settings pass when it is made (Gateway::Make).
#pragma once

#include <string>

namespace UntTavrel::detail {

// Refuses an address that is not http(s)://host[:port][/prefix]: on success
// gives it without its trailing "/" in `checked` and its host ("[::1]" for an
// IPv6 one) in `host`; on refusal a message that names the address and says
// why.
bool CheckBaseAddress(const std::string& address, std::string& checked, std::string& host,
                      std::string& error);

}  // namespace UntTavrel::detail
