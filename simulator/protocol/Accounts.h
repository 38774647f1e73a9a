// The accounts the simulator knows and the digest check against them.
#pragma once

#include <string>
#include <vector>

namespace gatewaysim {

struct Account {
  std::string corpId;
  std::string loginName;
  std::string password;
};

// Reads "CorpID,LoginName,Password" lines; blank lines and lines starting
// with "#" are skipped. Throws std::runtime_error naming the file and line.
std::vector<Account> LoadAccounts(const std::string& path);

class AccountBook {
 public:
  explicit AccountBook(std::vector<Account> accounts) : accounts_(std::move(accounts)) {}

  // The account these credentials name, with `digest` the password digest
  // for `challenge`. The login name is matched without regard to ASCII
  // case; `asciiLogin`: it arrived as ASCII with "?" for other characters
  // (uploads), so several accounts of the CorpID may fold to it, and each
  // is tried. Throws Refusal: unknown CorpID, unknown login name, or a
  // digest that matches none of the candidates.
  const Account& Verify(const std::string& corpId, const std::string& loginName,
                        const std::string& digest, const std::string& challenge,
                        bool asciiLogin) const;

 private:
  std::vector<Account> accounts_;
};

}  // namespace gatewaysim
