// Why a digest did not match. A client's own digest code goes wrong in a few
// known ways; each is tried against the account the simulator knows, so that
// a refused digest (203) can say in the journal, the dashboard and the log
// which mistake it matches. The reply itself stays "203 wrong password
// digest". No explanation ever holds the password or the first stage
// md5hex(CorpID + LOGIN + Password): they are fixed texts.
//
// Also here: whether a value a client sent is a secret (the password, or a
// first stage in any of the forms the mistakes give), so that what the
// simulator keeps of a request shows it as "(hidden)".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gatewaysim {

// What a refused request sent, and the account it named.
struct DigestAttempt {
  std::string corpId;     // as sent
  std::string loginName;  // the login as the client typed it (for an upload, the account's own)
  std::string password;   // the account's
  std::string challenge;  // the MD5str sent
  std::string digest;     // the Password field sent
};

// Other challenges the digest may have been made with: the newest ones
// issued, other than the one sent.
struct OtherChallenge {
  std::string challenge;
  bool expired = false;
  bool used = false;
};

// The mistakes the digest matches, as ids joined by "+" in the order of the
// table in DigestCheck.cpp ("login-not-upper-cased+challenge-line-break"),
// or "none". The simplest explanation wins: one mistake before two.
// `otherCorpIds`: CorpIDs the digest may have been made with instead.
std::string ExplainDigest(const DigestAttempt& attempt, const std::vector<OtherChallenge>& others,
                          const std::vector<std::string>& otherCorpIds);

// The words for ids as ExplainDigest gives them, joined by "; and ".
std::string MistakeText(std::string_view ids);

// The first stage md5hex(CorpID + LOGIN + Password) of these credentials in
// every form the mistakes give, each in lower- and in upper-case hex.
std::vector<std::string> FirstStageForms(std::string_view corpId, std::string_view loginName,
                                         std::string_view password);

// Whether `value` is `password`, or a first stage of CorpID, this login and
// this password in any form the mistakes give, in lower- or upper-case hex.
bool IsSecretOf(std::string_view value, std::string_view corpId, std::string_view loginName,
                std::string_view password);

}  // namespace gatewaysim
