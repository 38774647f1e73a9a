// The two-stage MD5 credential digest.
#include <openssl/evp.h>

#include <memory>

#include "Ascii.h"
#include "Gateway.h"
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
