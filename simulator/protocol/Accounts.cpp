#include "protocol/Accounts.h"

#include <fstream>
#include <stdexcept>

#include "protocol/Replies.h"
#include "UntTavrel.h"
#include "http/Wire.h"

namespace gatewaysim {

std::vector<Account> LoadAccounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read accounts file \"" + path + "\"");
  std::vector<Account> accounts;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string trimmed(Trim(line));
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::size_t first = trimmed.find(',');
    const std::size_t second = first == std::string::npos ? first : trimmed.find(',', first + 1);
    if (second == std::string::npos) {
      throw std::runtime_error("accounts file \"" + path + "\" line " + std::to_string(number) +
                               ": expected CorpID,LoginName,Password");
    }
    accounts.push_back({trimmed.substr(0, first), trimmed.substr(first + 1, second - first - 1),
                        trimmed.substr(second + 1)});
  }
  return accounts;
}

const Account& AccountBook::Verify(const std::string& corpId, const std::string& loginName,
                                   const std::string& digest, const std::string& challenge,
                                   bool asciiLogin) const {
  bool corpKnown = false;
  bool loginKnown = false;
  for (const Account& account : accounts_) {
    if (account.corpId != corpId) continue;
    corpKnown = true;
    const std::string stored =
        asciiLogin ? UntTavrel::ToAsciiBytes(account.loginName) : account.loginName;
    if (!EqualsIgnoringAsciiCase(stored, loginName)) continue;
    loginKnown = true;
    if (UntTavrel::MakePasswordDigest(corpId, loginName, account.password, challenge) == digest) {
      return account;
    }
  }
  if (loginKnown) throw Refusal{kWrongDigest, "wrong password digest"};
  throw corpKnown ? Refusal{kUnknownLogin, "unknown login name"}
                  : Refusal{kUnknownCorpId, "unknown CorpID"};
}

}  // namespace gatewaysim
