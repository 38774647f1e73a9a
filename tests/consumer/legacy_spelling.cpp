// The headers as the 1.0 README included them, without the morvix/ folder:
// kept working for the 1.x releases.
#include <string>

#include "UntTavrel.h"

std::string DigestByTheBareSpelling() {
  return UntTavrel::MakePasswordDigest("1001", "admin", "secret", "abc");
}
