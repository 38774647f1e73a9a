/*
 * Reads accounts from a text file and decides whether a login's digest fits one of them. The
 * AccountBook takes over the loaded list and hashes each account's first stages once, so that
 * IsSecret is mostly a set look-up. Verify gets its accounts from Candidates, then recomputes the
 * digest for each; both report failure by throwing Refusal. The pointers and references they
 * return point into accounts_, so they must not outlive the book.
 */
#include "protocol/Accounts.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "UntTavrel.h"
#include "http/Wire.h"
#include "protocol/DigestCheck.h"
#include "protocol/Replies.h"

namespace gatewaysim {

std::vector<Account> LoadAccounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read accounts file \"" + path + "\"");
  std::vector<Account> accounts;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before any line is skipped, so the error names the line as an editor shows it.
    ++number;
    const std::string trimmed(Trim(line));
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::size_t first = trimmed.find(',');
    const std::size_t second = first == std::string::npos ? first : trimmed.find(',', first + 1);
    if (second == std::string::npos) {
      throw std::runtime_error("accounts file \"" + path + "\" line " + std::to_string(number) +
                               ": expected CorpID,LoginName,Password");
    }
    // The password is all that follows the second comma: "A,bob,x,y" gives "x,y". Only the line's
    // ends were trimmed, so spaces beside the commas stay in the fields.
    accounts.push_back({trimmed.substr(0, first), trimmed.substr(first + 1, second - first - 1),
                        trimmed.substr(second + 1)});
  }
  return accounts;
}

AccountBook::AccountBook(std::vector<Account> accounts) : accounts_(std::move(accounts)) {
  for (const Account& a : accounts_) {
    secrets_.insert(a.password);
    for (const std::string& stage : FirstStageForms(a.corpId, a.loginName, a.password))
      secrets_.insert(stage);
  }
}

std::vector<const Account*> AccountBook::Candidates(const std::string& corpId,
                                                    const std::string& loginName,
                                                    bool asciiLogin) const {
  bool corpKnown = false;
  std::vector<const Account*> candidates;
  for (const Account& account : accounts_) {
    if (account.corpId != corpId) continue;
    corpKnown = true;
    const std::string stored =
        asciiLogin ? UntTavrel::ToAsciiBytes(account.loginName) : account.loginName;
    if (EqualsIgnoringAsciiCase(stored, loginName)) candidates.push_back(&account);
  }
  if (!corpKnown) throw Refusal{kUnknownCorpId, "unknown CorpID"};
  if (candidates.empty()) throw Refusal{kUnknownLogin, "unknown login name"};
  return candidates;
}

const Account& AccountBook::Verify(const std::string& corpId, const std::string& loginName,
                                   const std::string& digest, const std::string& challenge,
                                   bool asciiLogin) const {
  for (const Account* account : Candidates(corpId, loginName, asciiLogin)) {
    // Hashed with the login name as sent, not as stored, so candidates differ only by password; if
    // two share one, the earlier in the file wins.
    if (UntTavrel::MakePasswordDigest(corpId, loginName, account->password, challenge) == digest) {
      return *account;
    }
  }
  throw Refusal{kWrongDigest, "wrong password digest"};
}

std::vector<std::string> AccountBook::CorpIds() const {
  std::vector<std::string> ids;
  for (const Account& a : accounts_) {
    if (std::find(ids.begin(), ids.end(), a.corpId) == ids.end()) ids.push_back(a.corpId);
  }
  return ids;
}

bool AccountBook::IsSecret(std::string_view value, const std::string& corpId,
                           const std::string& loginName) const {
  // An account line such as "A,bob," puts an empty password into secrets_; without this check
  // every empty field would count as a secret.
  if (value.empty()) return false;
  if (secrets_.contains(std::string(value))) return true;
  // The forms an account's own login name gives are among secrets_ already:
  // only a login name sent another way (in another case, say) makes new ones.
  for (const Account& a : accounts_) {
    // The names need not be alike: each other account of the CorpID lends its password to the
    // login name sent.
    if (a.corpId == corpId && a.loginName != loginName &&
        IsSecretOf(value, corpId, loginName, a.password))
      return true;
  }
  return false;
}

}  // namespace gatewaysim
