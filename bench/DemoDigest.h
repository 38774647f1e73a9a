// The protocol's two-stage digest for the simulator's demo account, written
// against OpenSSL's MD5 alone, for the benchmarks' own clients (the load
// generator, the bare libcurl bulk sender), so that no project code is in
// the path they measure. Both stages are computed on every call, as a
// client does for each challenge.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace benchdemo {

// The simulator's demo account, the one its accounts file ships with.
inline constexpr char kCorpId[] = "1001";
inline constexpr char kLogin[] = "demo";
inline constexpr char kPassword[] = "demo123";

inline std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

// md5hex(md5hex(CorpID + LOGIN + Password) + MD5str), the login name in
// capitals.
inline std::string Digest(std::string_view challenge) {
  std::string joined = kCorpId;
  for (const char c : std::string_view(kLogin)) {
    joined.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  joined += kPassword;
  std::string second = Md5Hex(joined);
  second.append(challenge);
  return Md5Hex(second);
}

}  // namespace benchdemo
