// The two-stage MD5 credential digest.
#include <openssl/evp.h>

#include <memory>

#include "UntTavrel.h"

namespace UntTavrel {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// MD5 of the bytes as 32 lower-case hex digits; "" if libcrypto fails.
std::string Md5Hex(std::string_view bytes) {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

std::string MakePasswordDigest(std::string_view CorpID, std::string_view LoginName,
                               std::string_view Password, std::string_view MD5str) {
  try {
    std::string upperLogin(LoginName);
    for (char& c : upperLogin) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string joined;
    joined.append(CorpID).append(upperLogin).append(Password);
    const std::string first = Md5Hex(ToAsciiBytes(joined));
    if (first.empty()) return {};
    return Md5Hex(ToAsciiBytes(first + std::string(MD5str)));
  } catch (...) {
    return {};
  }
}

}  // namespace UntTavrel
