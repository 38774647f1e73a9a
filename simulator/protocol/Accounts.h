// The accounts the simulator knows and the digest check against them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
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
  explicit AccountBook(std::vector<Account> accounts);

  // The accounts of this CorpID whose login name matches the one sent,
  // ASCII case ignored; `asciiLogin`: compared in its ASCII-with-"?" form.
  // Throws Refusal: unknown CorpID, unknown login name.
  std::vector<const Account*> Candidates(const std::string& corpId, const std::string& loginName,
                                         bool asciiLogin) const;

  // The account these credentials name, with `digest` the password digest
  // for `challenge`. The login name is matched without regard to ASCII
  // case; `asciiLogin`: it arrived as ASCII with "?" for other characters
  // (uploads), so several accounts of the CorpID may fold to it, and each
  // is tried. Throws Refusal: unknown CorpID, unknown login name, or a
  // digest that matches none of the candidates.
  const Account& Verify(const std::string& corpId, const std::string& loginName,
                        const std::string& digest, const std::string& challenge,
                        bool asciiLogin) const;

  // Every CorpID of the accounts, each once, in the file's order.
  std::vector<std::string> CorpIds() const;

  // Whether a value a request sent is a secret: an account's password, or a
  // first stage of one in any form a mistake gives (for the accounts' own
  // login names, and for the login name sent to the accounts of the CorpID
  // sent).
  bool IsSecret(std::string_view value, const std::string& corpId,
                const std::string& loginName) const;

 private:
  std::vector<Account> accounts_;
  std::unordered_set<std::string> secrets_;  // passwords, first stages of the accounts' logins
};

}  // namespace gatewaysim
