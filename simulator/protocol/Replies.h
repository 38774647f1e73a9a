// The reply codes every protocol answer starts with, and the refusal that
// carries one out of a handler.
#pragma once

#include <string>

namespace gatewaysim {

enum ReplyCode : int {
  kOk = 100,
  kNothingNew = 101,
  kUnknownCorpId = 201,
  kUnknownLogin = 202,
  kWrongDigest = 203,
  kChallengeMissing = 211,
  kChallengeUnknown = 212,
  kChallengeExpired = 213,
  kChallengeReused = 214,
  kChallengeNotThisSession = 215,
  kMissingField = 301,
  kInvalidField = 302,
  kRefusedNumber = 303,
  kUnknownKind = 304,
  kUnknownReference = 305,
  kNoFilePart = 306,
  kInternalError = 500,
  kStoreFull = 507,
};

// A refusal with its reply code; answered with HTTP 200 and the code.
struct Refusal {
  int code;
  std::string text;
};

// "CODE text", or "CODE" alone for an empty text.
inline std::string ReplyText(int code, const std::string& text) {
  return std::to_string(code) + (text.empty() ? "" : " " + text);
}

}  // namespace gatewaysim
