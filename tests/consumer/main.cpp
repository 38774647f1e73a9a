#include <cstdio>

#include "UntTavrel.h"

int main() {
  // The digest of a known vector, and a query against nobody listening:
  // both come back as texts, nothing is thrown.
  const std::string digest = UntTavrel::MakePasswordDigest("1001", "admin", "secret", "abc");
  const std::string reply = UntTavrel::GetReport("1001", "admin", "secret");
  std::printf("%s\n%s\n", digest.c_str(), reply.c_str());
  return digest == "0ae7805cc47b0c930a909685aa89f288" && !reply.empty() ? 0 : 1;
}
