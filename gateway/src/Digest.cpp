// The two-stage MD5 credential digest.
#include <openssl/evp.h>

#include <memory>

#include "Ascii.h"
#include "Gateway.h"
#include "UntTavrel.h"

namespace UntTavrel {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// MD5 as fetched from OpenSSL's default provider, once: with EVP_md5() every
// EVP_DigestInit_ex looks the algorithm up again (OpenSSL 3's implicit
// fetch), which was most of a digest's time. Never freed: it lives as long
// as libcrypto, and freeing it at exit could come after OpenSSL's own
// clean-up. Null when the provider has no MD5.
const EVP_MD* Md5() {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

// MD5 of the bytes as 32 lower-case hex digits; "" if libcrypto fails.
std::string Md5Hex(std::string_view bytes) {
  // A context per digest: freeing it clears what it held (a first stage).
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || !Md5()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestInit_ex(context.get(), Md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return {};
  }
  return detail::HexOf(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string MakePasswordDigest(std::string_view CorpID, std::string_view LoginName,
                               std::string_view Password, std::string_view MD5str) {
  try {
    std::string joined;
    joined.append(CorpID).append(detail::UpperAsciiLetters(LoginName)).append(Password);
    const std::string first = Md5Hex(ToAsciiBytes(joined));
    if (first.empty()) return {};
    return Md5Hex(ToAsciiBytes(first + std::string(MD5str)));
  } catch (...) {
    return {};
  }
}

DigestSteps ExplainDigest(const Credentials& account, std::string_view md5str) {
  DigestSteps steps;
  steps.corpId = account.CorpID;
  steps.upperLogin = detail::UpperAsciiLetters(account.LoginName);
  steps.hashedLogin = ToAsciiBytes(steps.upperLogin);
  steps.md5str = std::string(md5str);
  steps.md5strHex = detail::HexOf(md5str, ' ');
  steps.digest = MakePasswordDigest(account.CorpID, account.LoginName, account.Password, md5str);
  const auto outsideAscii = [](std::string_view text) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
  };
  if (outsideAscii(account.CorpID)) {
    steps.warnings.push_back("the CorpID " + account.CorpID +
                             " has characters outside ASCII; the digest takes each as \"?\" (" +
                             ToAsciiBytes(account.CorpID) + ")");
  }
  if (outsideAscii(account.LoginName)) {
    steps.warnings.push_back("the login name " + account.LoginName +
                             " has characters outside ASCII; the digest takes each as \"?\" (" +
                             steps.hashedLogin + ")");
  }
  if (outsideAscii(account.Password)) {
    steps.warnings.push_back(
        "the password has characters outside ASCII; the digest takes each as \"?\"");
  }
  return steps;
}

std::string ShownLogin(const DigestSteps& steps) {
  if (steps.hashedLogin == steps.upperLogin) return steps.hashedLogin;
  return steps.upperLogin + " → " + steps.hashedLogin;
}

}  // namespace UntTavrel
